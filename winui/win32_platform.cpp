/*
 * Converts UTF-8 text to UTF-16 for the system's message box and open-file dialog, and the chosen
 * path back to UTF-8.
 */
#include "winui/win32_platform.h"

#include "core/system/win32_text.h"

#include <commdlg.h>

#include <string>

namespace tarvel {

int CWin32MessageBoxHandler::Show(void* owner, const char* text, const char* caption,
                                  unsigned type) {
    std::wstring wideText = Utf8ToWide(text);
    // A null caption is passed on as null, so the system shows its default title, not an empty
    // one.
    std::wstring wideCaption = caption ? Utf8ToWide(caption) : std::wstring();
    // The values of BOX_* and ANSWER_* are the system's own (checked in platform_values_win32).
    return ::MessageBoxW(static_cast<HWND>(owner), wideText.c_str(),
                         caption ? wideCaption.c_str() : nullptr, type);
}

bool CWin32FileChooser::ChooseOpenFile(const char* filter, std::string& path) {
    std::wstring pairs = Utf8ToWide(filter);
    for (wchar_t& c : pairs)
        if (c == L'|')
            c = L'\0';
    // The filter list must end in two nulls: "A|*.a|" has become A, null, *.a, null, and this adds
    // the second.
    pairs.push_back(L'\0');
    std::wstring file(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_owner;
    dialog.lpstrFilter = pairs.c_str();
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
    // Cancelling and failure both return here, leaving path unchanged.
    if (!::GetOpenFileNameW(&dialog))
        return false;
    path = WideToUtf8(file.c_str());
    return true;
}

} // namespace tarvel
