/*
 * Builds a dialog out of a constant template and routes its events to handler methods. Create
 * makes the controls, enters those with an id of their own in m_controls and then calls
 * OnInitDialog; the item functions look widgets up in that map and act by their actual type.
 * Button clicks, timers and posted messages arrive at OnCommand, OnTimer and OnPostedMessage,
 * while Qt's own ways of closing are led through OnCancel and OnOK.
 */
#include "ui/dialog.h"

#include "app/message_box.h"
#include "ui/controls.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimerEvent>

#include <cstdio>

namespace tarvel {

namespace {

// Lies just above QEvent::User, where the range for an application's own events begins;
// customEvent recognises posted messages by it.
constexpr QEvent::Type POSTED_MESSAGE_EVENT = static_cast<QEvent::Type>(QEvent::User + 1);

// Holds the three values of a message until the event loop delivers it; Qt deletes the event
// afterwards.
class CPostedMessageEvent final : public QEvent {
public:
    CPostedMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
        : QEvent(POSTED_MESSAGE_EVENT), m_message(message), m_wParam(wParam), m_lParam(lParam) {}
    uint32_t m_message;
    uintptr_t m_wParam;
    intptr_t m_lParam;
};

// The dialog font: 8-point "MS Shell Dlg", which falls back to the platform's sans font.
QFont DialogFont() {
    QFont font(QStringLiteral("MS Shell Dlg"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

} // namespace

CDialogUnits::CDialogUnits(const QFont& font) {
    QFontMetrics metrics(font);
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Averages the 52 letters with rounding: an advance of 312 gives 312 / 26 = 12, and (12 + 1) /
    // 2 = 6 pixels.
    m_baseX = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
    m_baseY = metrics.height();
}

std::string ApplicationName() {
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty())
        name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return name.toStdString();
}

// No controls are made here: Create calls the virtual OnInitDialog, which could not reach a
// derived class from this constructor.
CDialog::CDialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent), m_template(dialogTemplate) {}

CDialog::~CDialog() {
    delete m_units;
}

// Does its work once. DoModal calls it too, so a caller may create the dialog earlier and set up
// its controls before showing it.
void CDialog::Create() {
    if (m_created)
        return;
    // Set before the work starts, so a nested call from OnInitDialog returns at once.
    m_created = true;
    setFont(DialogFont());
    // The units are measured from the dialog's font, so the font must be set before them, and they
    // must exist before the window size and the controls are worked out.
    m_units = new CDialogUnits(font());
    setWindowTitle(QString::fromUtf8(m_template.caption));
    setFixedSize(m_units->X(m_template.width), m_units->Y(m_template.height));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    CreateControls();
    OnInitDialog();
}

// exec runs an event loop of its own and returns the result that EndDialog hands to done.
int CDialog::DoModal() {
    Create();
    return exec();
}

void CDialog::EndDialog(int result) {
    done(result);
}

void CDialog::CreateControls() {
    for (int k = 0; k < m_template.controlCount; ++k) {
        const ControlTemplate& t = m_template.controls[k];
        QString caption = QString::fromUtf8(t.caption ? t.caption : "");
        QWidget* widget = nullptr;
        switch (t.kind) {
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* button = new QPushButton(caption, this);
            // Push buttons in a QDialog start as auto-default, and the one with the focus would
            // then take over the default role from the template's button.
            button->setAutoDefault(false);
            button->setDefault(t.kind == ControlKind::DefPushButton);
            // The lambda copies the id, since it runs long after this loop's t is gone.
            int id = t.id;
            connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
            widget = button;
            break;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(this);
            bar->setTextVisible(false);
            bar->setRange(0, 100);
            bar->setValue(0);
            widget = bar;
            break;
        }
        case ControlKind::LogEdit:
            widget = new CLogEdit(this);
            break;
        case ControlKind::ComboBox:
            widget = new QComboBox(this);
            break;
        case ControlKind::GroupBox:
            widget = new QGroupBox(caption, this);
            widget->setFocusPolicy(Qt::NoFocus);
            break;
        case ControlKind::Label:
            widget = new QLabel(caption, this);
            break;
        case ControlKind::Edit:
            widget = new QLineEdit(this);
            break;
        case ControlKind::CheckBox: {
            auto* box = new QCheckBox(caption, this);
            int id = t.id;
            connect(box, &QCheckBox::clicked, this, [this, id] { OnCommand(id); });
            widget = box;
            break;
        }
        case ControlKind::IpAddress:
            widget = new CIpAddressCtrl(this);
            break;
        case ControlKind::Icon: {
            auto* label = new QLabel(this);
            label->setScaledContents(true);
            widget = label;
            break;
        }
        }
        // The template counts in dialog units, which X and Y turn into pixels. A new ControlKind
        // needs a case above, or widget is still null here.
        widget->setGeometry(m_units->X(t.x), m_units->Y(t.y), m_units->X(t.width),
                            m_units->Y(t.height));
        if (t.kind == ControlKind::ComboBox) // the height includes the drop-down list
            widget->resize(widget->width(), widget->sizeHint().height());
        widget->setVisible(t.visible);
        // A group box goes to the bottom of the stacking order; otherwise it could lie over
        // controls created before it and take their clicks.
        if (t.kind == ControlKind::GroupBox)
            widget->lower();
        // Controls with IDC_STATIC share that id, so they stay out of the map and GetDlgItem
        // cannot return them. Other ids should be unique, as a later control replaces an earlier
        // one with the same id.
        if (t.id != IDC_STATIC)
            m_controls[t.id] = widget;
    }
}

QWidget* CDialog::GetDlgItem(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// An id that is not in the map is ignored.
void CDialog::EnableDlgItem(int id, bool enable) {
    if (QWidget* widget = GetDlgItem(id))
        widget->setEnabled(enable);
}

bool CDialog::IsDlgItemEnabled(int id) const {
    QWidget* widget = GetDlgItem(id);
    return widget && widget->isEnabled();
}

// The log gives its text as it was set, with CR LF intact, not as Qt shows it. An unknown id makes
// each cast yield null and ends in the empty string.
std::string CDialog::GetDlgItemText(int id) const {
    QWidget* widget = GetDlgItem(id);
    if (auto* log = dynamic_cast<CLogEdit*>(widget))
        return log->Text();
    if (auto* button = dynamic_cast<QAbstractButton*>(widget))
        return button->text().toStdString();
    if (auto* edit = dynamic_cast<QLineEdit*>(widget))
        return edit->text().toStdString();
    if (auto* label = dynamic_cast<QLabel*>(widget))
        return label->text().toStdString();
    if (auto* group = dynamic_cast<QGroupBox*>(widget))
        return group->title().toStdString();
    if (auto* combo = dynamic_cast<QComboBox*>(widget))
        return combo->currentText().toStdString();
    return {};
}

// Text for an unknown id, or for a kind without a branch here, changes nothing.
void CDialog::SetDlgItemText(int id, const std::string& text) {
    QWidget* widget = GetDlgItem(id);
    QString value = QString::fromStdString(text);
    if (auto* log = dynamic_cast<CLogEdit*>(widget))
        log->SetText(text);
    else if (auto* button = dynamic_cast<QAbstractButton*>(widget))
        button->setText(value);
    else if (auto* edit = dynamic_cast<QLineEdit*>(widget))
        edit->setText(value);
    else if (auto* label = dynamic_cast<QLabel*>(widget))
        label->setText(value);
    else if (auto* group = dynamic_cast<QGroupBox*>(widget))
        group->setTitle(value);
}

// m_timerIds maps the caller's id to the one startTimer chose. Setting an id again stops its old
// timer first, so it starts over with the new interval instead of firing from both.
void CDialog::SetTimer(int id, int ms) {
    auto it = m_timerIds.find(id);
    if (it != m_timerIds.end())
        killTimer(it->second);
    m_timerIds[id] = startTimer(ms);
}

void CDialog::timerEvent(QTimerEvent* event) {
    for (const auto& [id, qtId] : m_timerIds)
        if (qtId == event->timerId()) {
            OnTimer(id);
            // Leaving at once lets OnTimer change m_timerIds, since the loop does not go on over
            // the map.
            return;
        }
    QDialog::timerEvent(event);
}

int CDialog::MessageBox(const char* text, const char* caption, unsigned type) {
    return ShowMessageBox(text, caption, type, this);
}

// Queues the message and returns before it is handled. postEvent may be called from another thread
// and takes ownership of the event; the handler then runs in the dialog's thread. Anything that
// wParam or lParam points to must live until then.
void CDialog::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    QCoreApplication::postEvent(this, new CPostedMessageEvent(message, wParam, lParam));
}

void CDialog::customEvent(QEvent* event) {
    if (event->type() == POSTED_MESSAGE_EVENT) {
        auto* posted = static_cast<CPostedMessageEvent*>(event);
        OnPostedMessage(posted->m_message, posted->m_wParam, posted->m_lParam);
        return;
    }
    QDialog::customEvent(event);
}

void CDialog::OnCancel() {
    EndDialog(ANSWER_CANCEL);
}

void CDialog::OnOK() {
    EndDialog(ANSWER_OK);
}

// Qt calls reject and accept by itself, so both are led to the dialog's own handlers. EndDialog
// goes through done, which does not call them back, so there is no recursion.
void CDialog::reject() {
    OnCancel();
}

void CDialog::accept() {
    OnOK();
}

// Refuses the window's own close and turns it into a cancel, which leaves it to OnCancel whether
// the dialog ends.
void CDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    OnCancel();
}

void CDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        OnCancel();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A focused push button wins over the default one. A check box is not a QPushButton, so
        // Enter on it goes on to the default button.
        if (auto* button = dynamic_cast<QPushButton*>(focusWidget())) {
            button->click();
            return;
        }
        for (const auto& [id, widget] : m_controls)
            if (auto* button = dynamic_cast<QPushButton*>(widget); button && button->isDefault()) {
                // click does nothing on a disabled button, so Enter is then used up without
                // reaching OnOK.
                button->click();
                return;
            }
        OnOK();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

} // namespace tarvel
