#pragma once
// What the updater's controller asks of a window, whatever draws it: the Qt dialog on Linux,
// the native dialog on Windows, a fake in the tests. Controls are named by the ids of
// app/updater_ids.h. Everything runs on the window's thread.

#include "app/notify_window.h"

#include <cstdint>
#include <string>

namespace tarvel {

// The values exchanged with the window's controls, as one set: read back from the controls
// all together, and pushed into them all together.
struct UpdaterSettings {
    int32_t serialEnabled = 0; // the three Enable check boxes
    int32_t usbEnabled = 0;
    int32_t ethernetEnabled = 0;
    std::string vidText; // the VID and PID fields
    std::string pidText;
    uint32_t ipAddress = 0; // the address field, first octet most significant
    uint32_t udpPort = 0;   // the UDP port field
    std::string logText;    // the log, lines ended by "\r\n"
};

class CUpdaterView {
public:
    virtual ~CUpdaterView() = default;
    // Reads the controls into settings; false when a field was refused (the user was told).
    virtual bool ReadSettings(UpdaterSettings& settings) = 0;
    // Pushes settings into the controls.
    virtual void WriteSettings(const UpdaterSettings& settings) = 0;
    // Moves the log's caret to its end and scrolls it into view.
    virtual void ScrollLogToEnd() = 0;
    // The item chosen in a drop-down list (IDC_COM_PORT, IDC_BAUD_RATE), and choosing one.
    virtual int32_t SelectedItem(int id) const = 0;
    virtual void SelectItem(int id, int32_t index) = 0;
    virtual void EnableControl(int id, bool enable) = 0;
    virtual bool IsControlEnabled(int id) const = 0;
    virtual void SetControlText(int id, const std::string& text) = 0;
    // The progress bar: range 0..upper (at most 0xFFFF), position within it.
    virtual void SetProgress(int32_t position, int32_t upper) = 0;
    // A message box owned by the window; the button chosen.
    virtual int ShowMessage(const char* text, const char* caption, unsigned type) = 0;
    // Starts (or restarts) timer id; the view calls the controller's OnTimer(id) every ms.
    virtual void StartTimer(int id, int ms) = 0;
    // Closes the window (the application ends).
    virtual void CloseWindow() = 0;
    virtual void ShowAbout() = 0;
    // Where the engine posts its notices and the USB link its device notices; the view hands
    // them to the controller on its own thread.
    virtual CNotifyWindow& Notifications() = 0;
};

} // namespace tarvel
