#pragma once
// CUpdaterDlg: the updater's main window. It owns the link engine, the controls and the values
// exchanged with them, and the log; its handlers turn clicks and the engine's notifications into
// the sequence of bootloader operations.
//
// Everything runs on the GUI thread; the engine's worker only posts WM_LINK_RESPONSE and
// WM_LINK_NO_RESPONSE, which arrive through the event queue.

#include "link/loader_link.h"
#include "link/operations.h"
#include "ui/dialog.h"

#include <cstdint>
#include <string>

class QComboBox;
class QPushButton;
class QProgressBar;
class QCheckBox;
class QLineEdit;

namespace tarvel {

class CLogEdit;
class CIpAddressCtrl;

enum : int {
    IDD_UPDATER_DIALOG = 102,
    IDC_LOAD_HEX = 1000,
    IDC_PROGRAM = 1001,
    IDC_VERIFY = 1002,
    IDC_ERASE = 1003,
    IDC_RUN_APP = 1004,
    IDC_PROGRESS = 1005,
    IDC_LOG = 1006,
    IDC_COM_PORT = 1007,
    IDC_BAUD_RATE = 1008,
    IDC_SETTINGS_GROUP = 1009,
    IDC_BAUD_LABEL = 1011,
    IDC_CONNECT = 1012,
    IDC_COM_LABEL = 1015,
    IDC_ERASE_PROGRAM_VERIFY = 1016,
    IDC_BOOTLOADER_VERSION = 1017,
    IDC_VID = 1019,
    IDC_PID = 1020,
    IDC_SERIAL_ENABLE = 1022,
    IDC_USB_ENABLE = 1023,
    IDC_IP_ADDRESS = 1025,
    IDC_ETHERNET_ENABLE = 1026,
    IDC_UDP_PORT = 1027,
};

constexpr int PROGRESS_TIMER_ID = 2;
constexpr int PROGRESS_TIMER_MS = 300;
constexpr uint32_t WM_DEVICECHANGE = 0x0219;

// One set of eight flags, bit i for the i-th button of SAVED_BUTTONS.
extern uint8_t g_savedButtonStates;

// A device-change notice as the window receives it.
struct DeviceChangeData {
    uint32_t deviceType;    // DEVICE_TYPE_INTERFACE for interface notices
    std::string devicePath; // the interface path
};

class CUpdaterDlg : public CDialog {
public:
    CUpdaterDlg();
    ~CUpdaterDlg() override;

    void EnableOperationButtons(bool enable);
    void SaveButtonStates();
    void RestoreButtonStates();
    void AppendLog(const std::string& text);
    void ClearLog();

    // Handlers, public so that the shell's message routing and tests can reach them.
    void OnConnect();
    void OnLoadHexFile();
    void OnErase();
    void OnProgram();
    void OnVerify();
    void OnEraseProgramVerify();
    void OnBootloaderVersion();
    void OnRunApplication();
    void OnSerialEnable();
    void OnUsbEnable();
    void OnEthernetEnable();
    void OnConfirmExit();
    bool OnLinkResponse(uintptr_t code, intptr_t data);
    bool OnLinkNoResponse(uintptr_t code);
    bool OnDeviceChange(uint32_t event, const DeviceChangeData* data);
    void OnAbout();

    // CNotifyWindow: the USB link's device notices, handed to OnDeviceChange on this thread.
    void PostDeviceChange(uint32_t event, uint32_t deviceType, const std::string& path) override;

    CLoaderLink& Link() { return m_link; }
    bool DeviceConnected() const { return m_deviceConnected; }
    bool ChainRunning() const { return m_epvChain; }
    LinkType SelectedLink() const { return m_linkType; }
    const std::string& LogText() const { return m_logText; }
    uint32_t IpAddress() const { return m_ipAddress; }
    uint32_t UdpPort() const { return m_udpPort; }

protected:
    void DoDataExchange(CDataExchange& dx) override;
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnPostedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void OnCancel() override;
    void OnCommand(int id) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void InitControls();
    void SelectLink(LinkType type);
    void RunOperation(const RequestValues& request, bool chain);

    CLoaderLink m_link;
    bool m_epvChain = false;
    bool m_deviceConnected = false;
    LinkType m_linkType = LINK_SERIAL;
    QComboBox* m_comPortCombo = nullptr;
    QComboBox* m_baudRateCombo = nullptr;
    QPushButton* m_programButton = nullptr;
    QPushButton* m_loadHexButton = nullptr;
    QPushButton* m_eraseButton = nullptr;
    QPushButton* m_verifyButton = nullptr;
    QPushButton* m_runAppButton = nullptr;
    CLogEdit* m_logEdit = nullptr;
    std::string m_logText;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_epvButton = nullptr;
    QPushButton* m_versionButton = nullptr;
    int32_t m_serialEnabled = 0;
    int32_t m_usbEnabled = 0;
    QCheckBox* m_serialEnableCheck = nullptr;
    QCheckBox* m_usbEnableCheck = nullptr;
    QLineEdit* m_vidEdit = nullptr;
    QLineEdit* m_pidEdit = nullptr;
    std::string m_vidText;
    std::string m_pidText;
    QCheckBox* m_ethernetEnableCheck = nullptr;
    int32_t m_ethernetEnabled = 0;
    uint32_t m_ipAddress = 0;
    uint32_t m_udpPort = 0;
    CIpAddressCtrl* m_ipAddressCtrl = nullptr;
    QLineEdit* m_udpPortEdit = nullptr;
};

} // namespace tarvel
