/*
 * Shows the About dialog from a constant template. CDialog::Create builds the controls and then
 * calls OnInitDialog, which fills in the icon; a click on OK comes back through OnCommand and ends
 * the dialog.
 */
#include "ui/about_box.h"
#include "tarvel_version.h"

#include "app/message_box.h"
#include "ui/app_icon.h"

#include <QLabel>

namespace tarvel {

namespace {

constexpr ControlTemplate ABOUT_CONTROLS[] = {
    {IDC_STATIC, ControlKind::Icon, "", 11, 17, 20, 20, true},
    {IDC_STATIC, ControlKind::Label, "Tarvel FW Update Version " TARVEL_VERSION, 40, 10, 119, 8,
     true},
    {IDC_STATIC, ControlKind::Label, "Copyright (C) 2026 Tarvel", 40, 25, 119, 8, true},
    {ANSWER_OK, ControlKind::DefPushButton, "OK", 178, 7, 50, 16, true},
};

constexpr DialogTemplate ABOUT_TEMPLATE = {IDD_ABOUTBOX, "About Tarvel FW Update", 235,
                                           55,           ABOUT_CONTROLS,           4};

} // namespace

CAboutBox::CAboutBox(QWidget* parent) : CDialog(ABOUT_TEMPLATE, parent) {}

bool CAboutBox::OnInitDialog() {
    CDialog::OnInitDialog();
    setWindowIcon(AppIcon());
    // The icon control has the id IDC_STATIC, so GetDlgItem cannot find it. Scaled contents tell
    // it apart, as CreateControls sets them on icon labels only.
    for (QLabel* label : findChildren<QLabel*>())
        if (label->hasScaledContents())
            label->setPixmap(AppIcon().pixmap(64, 64));
    return true;
}

void CAboutBox::OnCommand(int id) {
    if (id == ANSWER_OK)
        EndDialog(ANSWER_OK);
}

} // namespace tarvel
