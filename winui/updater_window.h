#pragma once
// CWin32UpdaterWindow: the updater's main window on Windows, a native dialog made from resource
// template 102 and one view of CUpdaterController. It exchanges the values with the controls,
// hands clicks, timer ticks, the engine's posted notices and device changes to the controller,
// and adds the About item to the system menu.

#include "app/updater_controller.h"
#include "winui/win32_platform.h"

#include <windows.h>

#include <dbt.h>

namespace tarvel {

class CWin32UpdaterWindow final : private CUpdaterView, private CNotifyWindow {
public:
    explicit CWin32UpdaterWindow(HINSTANCE instance);
    ~CWin32UpdaterWindow() override;

    // Runs the window modally; returns when it has closed.
    INT_PTR Run();

    CUpdaterController& Controller() { return m_controller; }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void PaintMinimised();

    // CUpdaterView
    bool ReadSettings(UpdaterSettings& settings) override;
    void WriteSettings(const UpdaterSettings& settings) override;
    void ScrollLogToEnd() override;
    int32_t SelectedItem(int id) const override;
    void SelectItem(int id, int32_t index) override;
    void EnableControl(int id, bool enable) override;
    bool IsControlEnabled(int id) const override;
    void SetControlText(int id, const std::string& text) override;
    void SetProgress(int32_t position, int32_t upper) override;
    int ShowMessage(const char* text, const char* caption, unsigned type) override;
    void StartTimer(int id, int ms) override;
    void CloseWindow() override;
    void ShowAbout() override;
    CNotifyWindow& Notifications() override { return *this; }
    // CNotifyWindow: the engine's notices, queued for the window's thread.
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    HINSTANCE m_instance;
    HWND m_window = nullptr;
    HICON m_icon = nullptr;
    HDEVNOTIFY m_deviceNotify = nullptr;
    CWin32FileChooser m_chooser;
    UpdaterSettings m_values; // the values exchanged with the controls
    CUpdaterController m_controller{*this};
};

} // namespace tarvel
