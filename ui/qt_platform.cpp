/*
 * Shows message boxes and the open-file dialog through Qt Widgets, turning the program's own
 * flags, answers and filter strings into Qt's and back. Both calls are modal and return once the
 * user has chosen.
 */
#include "ui/qt_platform.h"

#include "ui/dialog.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>

namespace tarvel {

int CQtMessageBoxHandler::Show(void* owner, const char* text, const char* caption, unsigned type) {
    // The owner must have been passed as a CDialog pointer: CDialog has two bases, and void* keeps
    // no record of which one was meant. Null gives a box without a parent.
    auto* dialog = static_cast<CDialog*>(owner);
    QMessageBox box(dialog);
    box.setText(QString::fromUtf8(text));
    box.setWindowTitle(QString::fromUtf8(caption ? caption : DEFAULT_MESSAGE_BOX_CAPTION));
    switch (type & BOX_ICON_MASK) {
    case BOX_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case BOX_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case BOX_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case BOX_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    if ((type & BOX_BUTTONS_MASK) == BOX_YESNO) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Leaving the box with Esc counts as No.
        return box.exec() == QMessageBox::Yes ? ANSWER_YES : ANSWER_NO;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return ANSWER_OK;
}

bool CQtFileChooser::ChooseOpenFile(const char* filter, std::string& path) {
    // "Hex File (*.hex)|*.hex|": the shown name, then the pattern.
    QString entries = QString::fromUtf8(filter);
    // Only the first part is used, since Qt takes the pattern from its parentheses.
    QStringList parts = entries.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QString qtFilter = parts.isEmpty() ? QString() : parts.front();
    QString chosen = QFileDialog::getOpenFileName(m_parent, QString(), QString(), qtFilter);
    // An empty name means the user cancelled; path stays as it was.
    if (chosen.isEmpty())
        return false;
    path = chosen.toStdString();
    return true;
}

} // namespace tarvel
