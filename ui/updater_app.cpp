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
        dialog.Link().HexSource().SetFileChooser(&chooser);
        dialog.DoModal();
        dialog.Link().HexSource().SetFileChooser(nullptr);
    }
    SetMessageBoxHandler(nullptr);
    return false;
}

} // namespace tarvel
