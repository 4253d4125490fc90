// tarvel-update.exe: the updater window on Windows. The shell runs the main window modally and
// ends when it closes; no setting is kept between runs.

#include "winui/updater_window.h"
#include "winui/win32_platform.h"

#include <windows.h>

#include <commctrl.h>

using namespace tarvel;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX controls{sizeof controls,
                                  ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_INTERNET_CLASSES};
    ::InitCommonControlsEx(&controls);
    CWin32MessageBoxHandler boxes; // the links' own boxes (no owner) and the window's
    SetMessageBoxHandler(&boxes);
    {
        CWin32UpdaterWindow window(instance);
        window.Run(); // its result is not looked at: the program ends either way
    }
    SetMessageBoxHandler(nullptr);
    return 0;
}
