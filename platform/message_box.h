#pragma once
// Message boxes without an owner window, as the links use them to report a failed open.
//
// The handler is process-wide: a console program prints to stderr (the default), the window
// shows a real box, tests record the calls. Show may be called from the window's thread only.

#include <string>

enum MessageBoxIcon {
    MB_OK = 0,
    MB_ICONERROR = 0x10,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40
};

// Caption used when a caller gives none.
constexpr const char* DEFAULT_MESSAGE_BOX_CAPTION = "Error";

class CMessageBoxHandler {
  public:
    virtual ~CMessageBoxHandler() = default;
    // caption is nullptr when the caller leaves it to the platform default.
    virtual void Show(const char* text, const char* caption, MessageBoxIcon icon) = 0;
};

// Installs the handler; nullptr restores the console handler (text and caption on stderr).
void SetMessageBoxHandler(CMessageBoxHandler* handler);

void ShowMessageBox(const char* text, const char* caption, MessageBoxIcon icon);
