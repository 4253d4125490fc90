/*
 * Runs the main window modally, with the message box handler installed for the dialog's whole
 * life.
 */
#include "ui/updater_app.h"

#include "ui/qt_platform.h"
#include "ui/updater_dlg.h"

namespace tarvel {

bool CUpdaterApp::InitInstance() {
    CQtMessageBoxHandler boxes;
    SetMessageBoxHandler(&boxes);
    {
        CUpdaterDlg dialog;
        CQtFileChooser chooser(&dialog);
        dialog.Controller().SetFileChooser(&chooser);
        dialog.DoModal();
        // The chooser is destroyed before the dialog, so the controller lets go first.
        dialog.Controller().SetFileChooser(nullptr);
    }
    SetMessageBoxHandler(nullptr);
    return false;
}

} // namespace tarvel
