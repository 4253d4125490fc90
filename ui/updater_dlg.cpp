/*
 * Puts the updater's main window on Qt: it builds the layout table, moves settings between the
 * controls and m_values, and carries out what the controller asks of its view. Clicks, timer ticks
 * and posted messages go from the dialog base to the controller, which calls back through the view
 * methods. The controls exist only once the base has created them, so the cached control pointers
 * are null until OnInitDialog has run.
 */
#include "ui/updater_dlg.h"
#include "app/updater_layout.h"
#include "tarvel_version.h"

#include "app/message_box.h"
#include "ui/about_box.h"
#include "ui/app_icon.h"
#include "ui/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QProgressBar>

#include <algorithm>
#include <cstdio>

namespace tarvel {

namespace {

constexpr const char* TEXT_ABOUT_ITEM = "&About Tarvel FW Update..."; // string 101

// The window's layout, as the Windows resource has it too; the styles are Windows' alone.
#define QT_SHOWN true
#define QT_HIDDEN false
// Turns one entry of the shared control list into a ControlTemplate initializer. The last column
// is pasted onto QT_ to pick true or false, and the styles are dropped.
#define QT_CONTROL(id, kind, text, x, y, cx, cy, shown, styles)                                    \
    {id, ControlKind::kind, text, x, y, cx, cy, QT_##shown},
constexpr ControlTemplate LAYOUT_CONTROLS[] = {UPDATER_CONTROLS(QT_CONTROL)};
#undef QT_CONTROL

// The caption is two adjacent string literals that the compiler joins, so TARVEL_VERSION has to be
// a literal. The count follows the array, so a new control needs no change here.
constexpr DialogTemplate UPDATER_TEMPLATE = {
    IDD_UPDATER_DIALOG,   UPDATER_DIALOG_CAPTION_PREFIX TARVEL_VERSION,
    UPDATER_DIALOG_WIDTH, UPDATER_DIALOG_HEIGHT,
    LAYOUT_CONTROLS,      static_cast<int>(sizeof LAYOUT_CONTROLS / sizeof LAYOUT_CONTROLS[0])};

} // namespace

// The base keeps a reference to the template, which therefore must have static storage.
CUpdaterDlg::CUpdaterDlg() : CDialog(UPDATER_TEMPLATE) {}

CUpdaterDlg::~CUpdaterDlg() = default;

// The order matters: the pointers are fetched first because the view methods use them, and the
// lists are filled before InitControls so that a selection made there finds its items.
bool CUpdaterDlg::OnInitDialog() {
    m_comPortCombo = dynamic_cast<QComboBox*>(GetDlgItem(IDC_COM_PORT));
    m_baudRateCombo = dynamic_cast<QComboBox*>(GetDlgItem(IDC_BAUD_RATE));
    m_logEdit = dynamic_cast<CLogEdit*>(GetDlgItem(IDC_LOG));
    m_progress = dynamic_cast<QProgressBar*>(GetDlgItem(IDC_PROGRESS));
    WriteSettings(m_values);
    setWindowIcon(AppIcon());
    for (const char* port : COM_PORT_ITEMS)
        m_comPortCombo->addItem(QString::fromLatin1(port));
    for (const std::string& baud : BAUD_RATE_ITEMS)
        m_baudRateCombo->addItem(QString::fromStdString(baud));
    m_controller.InitControls();
    return true;
}

// ---- the view ----

namespace {

// A check box's state: 0 clear, 1 ticked, 2 neither.
int32_t CheckOf(const QWidget* widget) {
    auto* box = dynamic_cast<const QCheckBox*>(widget);
    if (!box)
        return 0;
    return box->checkState() == Qt::Checked ? 1 : box->checkState() == Qt::PartiallyChecked ? 2 : 0;
}

// Takes the value by reference because it corrects it: 5 becomes 0 in the caller's settings and
// the box shows clear. A widget that is no check box leaves the value alone.
void SetCheck(QWidget* widget, int32_t& value) {
    auto* box = dynamic_cast<QCheckBox*>(widget);
    if (!box)
        return;
    if (value < 0 || value > 2)
        value = 0;
    box->setCheckState(value == 1   ? Qt::Checked
                       : value == 2 ? Qt::PartiallyChecked
                                    : Qt::Unchecked);
}

} // namespace

// The local copy is dropped; what was read stays in m_values, where LogText, IpAddress and UdpPort
// find it.
bool CUpdaterDlg::ReadBack() {
    UpdaterSettings settings;
    return ReadSettings(settings);
}

// The port is read last, so a refused port still leaves the other fields updated. The caller then
// gets false together with the full set, holding the previous port.
bool CUpdaterDlg::ReadSettings(UpdaterSettings& settings) {
    m_values.logText = GetDlgItemText(IDC_LOG);
    m_values.serialEnabled = CheckOf(GetDlgItem(IDC_SERIAL_ENABLE));
    m_values.usbEnabled = CheckOf(GetDlgItem(IDC_USB_ENABLE));
    m_values.vidText = GetDlgItemText(IDC_VID);
    m_values.pidText = GetDlgItemText(IDC_PID);
    m_values.ethernetEnabled = CheckOf(GetDlgItem(IDC_ETHERNET_ENABLE));
    if (auto* ip = dynamic_cast<CIpAddressCtrl*>(GetDlgItem(IDC_IP_ADDRESS)))
        m_values.ipAddress = ip->Address();
    bool ok = ReadPort();
    settings = m_values;
    return ok;
}

// The UDP port field as "%u" reads it: a number from UDP_PORT_LOWEST to UDP_PORT_HIGHEST, or
// the user is told and the port keeps its value.
bool CUpdaterDlg::ReadPort() {
    std::string text = GetDlgItemText(IDC_UDP_PORT).substr(0, 63);
    unsigned parsed = 0;
    // Reading stops at the first character that is no digit, so "80ab" gives 80. Empty text or
    // letters give no number and lead to the second message below.
    bool number = std::sscanf(text.c_str(), "%u", &parsed) == 1;
    if (number && parsed >= UDP_PORT_LOWEST && parsed <= UDP_PORT_HIGHEST) {
        m_values.udpPort = parsed;
        return true;
    }
    std::string title = ApplicationName();
    std::string message = number ? "Please enter an integer between " +
                                       std::to_string(UDP_PORT_LOWEST) + " and " +
                                       std::to_string(UDP_PORT_HIGHEST) + "."
                                 : "Please enter a positive integer.";
    // The box is modal, so the focus moves only after it has closed; with the text selected, the
    // next key typed replaces it.
    MessageBox(message.c_str(), title.c_str(), BOX_OK | BOX_ICONWARNING);
    if (auto* edit = dynamic_cast<QLineEdit*>(GetDlgItem(IDC_UDP_PORT))) {
        edit->setFocus();
        edit->selectAll();
    }
    return false;
}

void CUpdaterDlg::WriteSettings(const UpdaterSettings& settings) {
    // Copied first because SetCheck corrects values in m_values, not in the caller's settings.
    m_values = settings;
    SetDlgItemText(IDC_LOG, m_values.logText);
    SetCheck(GetDlgItem(IDC_SERIAL_ENABLE), m_values.serialEnabled);
    SetCheck(GetDlgItem(IDC_USB_ENABLE), m_values.usbEnabled);
    SetDlgItemText(IDC_VID, m_values.vidText);
    SetDlgItemText(IDC_PID, m_values.pidText);
    SetCheck(GetDlgItem(IDC_ETHERNET_ENABLE), m_values.ethernetEnabled);
    if (auto* ip = dynamic_cast<CIpAddressCtrl*>(GetDlgItem(IDC_IP_ADDRESS)))
        ip->SetAddress(m_values.ipAddress);
    SetDlgItemText(IDC_UDP_PORT, std::to_string(m_values.udpPort));
}

void CUpdaterDlg::ScrollLogToEnd() {
    m_logEdit->SetCaret(0x7FFF);
    m_logEdit->ScrollCaret();
}

int32_t CUpdaterDlg::SelectedItem(int id) const {
    // Every id other than IDC_COM_PORT means the baud rate list. The index is -1 when nothing is
    // selected.
    return id == IDC_COM_PORT ? m_comPortCombo->currentIndex() : m_baudRateCombo->currentIndex();
}

void CUpdaterDlg::SelectItem(int id, int32_t index) {
    (id == IDC_COM_PORT ? m_comPortCombo : m_baudRateCombo)->setCurrentIndex(index);
}

// The range is set before the value because QProgressBar ignores a value outside its current
// range.
void CUpdaterDlg::SetProgress(int32_t position, int32_t upper) {
    m_progress->setRange(0, std::max(upper, 1)); // a 0..0 range would show a busy bar
    m_progress->setValue(position);
}

void CUpdaterDlg::PostDeviceChange(uint32_t event, uint32_t deviceType, const std::string& path) {
    DeviceChangeData data{deviceType, path};
    // The queued call runs later on the dialog's own thread, and Qt drops it if the dialog is
    // destroyed first. The pointer handed over refers to the lambda's own data, so it is good only
    // during that call.
    QMetaObject::invokeMethod(
        this, [this, event, data] { m_controller.OnDeviceChange(event, &data); },
        Qt::QueuedConnection);
}

// ---- the About box ----

void CUpdaterDlg::contextMenuEvent(QContextMenuEvent* event) {
    // exec returns after the menu has closed, so the local menu outlives the chosen action.
    QMenu menu(this);
    menu.addAction(QString::fromUtf8(TEXT_ABOUT_ITEM), this, [this] { OnAbout(); });
    menu.exec(event->globalPos());
}

void CUpdaterDlg::ShowAbout() {
    CAboutBox about(this);
    about.DoModal();
}

} // namespace tarvel
