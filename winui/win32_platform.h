#pragma once
// The native forms of the platform services for the Windows window: message boxes and the
// open-file dialog.

#include "app/file_chooser.h"
#include "app/message_box.h"

#include <windows.h>

namespace tarvel {

class CWin32MessageBoxHandler final : public CMessageBoxHandler {
public:
    int Show(void* owner, const char* text, const char* caption, unsigned type) override;
};

// GetOpenFileName; the filter "Name (*.ext)|*.ext|" becomes the system's pairs.
class CWin32FileChooser final : public CFileChooser {
public:
    void SetOwner(HWND owner) { m_owner = owner; }
    bool ChooseOpenFile(const char* filter, std::string& path) override;

private:
    HWND m_owner = nullptr;
};

} // namespace tarvel
