#pragma once
// CUpdaterDlg: the updater's main window on Qt, one view of CUpdaterController, which holds
// the behaviour. The dialog builds the controls from the window's layout, reads the settings
// from them and writes them back as the view interface asks, and hands clicks, timer ticks and
// posted notices to the controller.
//
// Everything runs on the GUI thread; the engine's worker only posts WM_LINK_RESPONSE and
// WM_LINK_NO_RESPONSE, which arrive through the event queue.

#include "app/updater_controller.h"
#include "ui/dialog.h"

#include <cstdint>
#include <string>

class QComboBox;
class QProgressBar;

namespace tarvel {

class CLogEdit;

class CUpdaterDlg : public CDialog, private CUpdaterView {
public:
    CUpdaterDlg();
    ~CUpdaterDlg() override;

    void EnableOperationButtons(bool enable) { m_controller.EnableOperationButtons(enable); }
    void SaveButtonStates() { m_controller.SaveButtonStates(); }
    void RestoreButtonStates() { m_controller.RestoreButtonStates(); }
    void AppendLog(const std::string& text) { m_controller.AppendLog(text); }
    void ClearLog() { m_controller.ClearLog(); }

    // The controller's handlers, for the shell's message routing and the tests.
    void OnConnect() { m_controller.OnConnect(); }
    void OnLoadHexFile() { m_controller.OnLoadHexFile(); }
    void OnErase() { m_controller.OnErase(); }
    void OnProgram() { m_controller.OnProgram(); }
    void OnVerify() { m_controller.OnVerify(); }
    void OnEraseProgramVerify() { m_controller.OnEraseProgramVerify(); }
    void OnBootloaderVersion() { m_controller.OnBootloaderVersion(); }
    void OnRunApplication() { m_controller.OnRunApplication(); }
    void OnSerialEnable() { m_controller.OnSerialEnable(); }
    void OnUsbEnable() { m_controller.OnUsbEnable(); }
    void OnEthernetEnable() { m_controller.OnEthernetEnable(); }
    void OnConfirmExit() { m_controller.OnConfirmExit(); }
    bool OnLinkResponse(uintptr_t code, intptr_t data) {
        return m_controller.OnLinkResponse(code, data);
    }
    bool OnLinkNoResponse(uintptr_t code) { return m_controller.OnLinkNoResponse(code); }
    bool OnDeviceChange(uint32_t event, const DeviceChangeData* data) {
        return m_controller.OnDeviceChange(event, data);
    }
    void OnAbout() { m_controller.OnAbout(); }

    // CNotifyWindow: the USB link's device notices, handed to OnDeviceChange on this thread.
    void PostDeviceChange(uint32_t event, uint32_t deviceType, const std::string& path) override;

    CUpdaterController& Controller() { return m_controller; }
    CLoaderLink& Link() { return m_controller.Link(); }
    bool DeviceConnected() const { return m_controller.DeviceConnected(); }
    bool ChainRunning() const { return m_controller.ChainRunning(); }
    LinkType SelectedLink() const { return m_controller.SelectedLink(); }
    // Reads the controls back as the controller does before it acts; false when the port
    // field was refused (the user was told).
    bool ReadBack();
    const std::string& LogText() const { return m_values.logText; }
    uint32_t IpAddress() const { return m_values.ipAddress; }
    uint32_t UdpPort() const { return m_values.udpPort; }

protected:
    bool OnInitDialog() override;
    void OnTimer(int id) override { m_controller.OnTimer(id); }
    void OnPostedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        m_controller.OnPostedMessage(message, wParam, lParam);
    }
    void OnCancel() override { m_controller.OnConfirmExit(); }
    void OnOK() override { m_controller.OnConfirmExit(); } // Enter asks as closing does
    void OnCommand(int id) override { m_controller.OnCommand(id); }
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // CUpdaterView
    bool ReadSettings(UpdaterSettings& settings) override;
    void WriteSettings(const UpdaterSettings& settings) override;
    void ScrollLogToEnd() override;
    int32_t SelectedItem(int id) const override;
    void SelectItem(int id, int32_t index) override;
    void EnableControl(int id, bool enable) override { EnableDlgItem(id, enable); }
    bool IsControlEnabled(int id) const override { return IsDlgItemEnabled(id); }
    void SetControlText(int id, const std::string& text) override { SetDlgItemText(id, text); }
    void SetProgress(int32_t position, int32_t upper) override;
    int ShowMessage(const char* text, const char* caption, unsigned type) override {
        return MessageBox(text, caption, type);
    }
    void StartTimer(int id, int ms) override { SetTimer(id, ms); }
    void CloseWindow() override { CDialog::OnCancel(); }
    void ShowAbout() override;
    CNotifyWindow& Notifications() override { return *this; }
    bool ReadPort();

    CUpdaterController m_controller{*this};
    // The settings as last read from the controls or written into them.
    UpdaterSettings m_values;
    QComboBox* m_comPortCombo = nullptr;
    QComboBox* m_baudRateCombo = nullptr;
    CLogEdit* m_logEdit = nullptr;
    QProgressBar* m_progress = nullptr;
};

} // namespace tarvel
