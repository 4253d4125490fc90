#include "ui/updater_dlg.h"
#include "app/updater_layout.h"
#include "tarvel_version.h"

#include "ui/about_box.h"
#include "ui/app_icon.h"
#include "ui/controls.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMetaObject>
#include <QProgressBar>

#include <algorithm>

namespace tarvel {

namespace {

constexpr const char* TEXT_ABOUT_ITEM = "&About Tarvel FW Update..."; // string 101

// The window's layout, as the Windows resource has it too; the styles are Windows' alone.
#define QT_SHOWN true
#define QT_HIDDEN false
#define QT_CONTROL(id, kind, text, x, y, cx, cy, shown, styles)                                    \
    {id, ControlKind::kind, text, x, y, cx, cy, QT_##shown},
constexpr ControlTemplate LAYOUT_CONTROLS[] = {UPDATER_CONTROLS(QT_CONTROL)};
#undef QT_CONTROL

constexpr DialogTemplate UPDATER_TEMPLATE = {
    IDD_UPDATER_DIALOG,   UPDATER_DIALOG_CAPTION_PREFIX TARVEL_VERSION,
    UPDATER_DIALOG_WIDTH, UPDATER_DIALOG_HEIGHT,
    LAYOUT_CONTROLS,      static_cast<int>(sizeof LAYOUT_CONTROLS / sizeof LAYOUT_CONTROLS[0])};

} // namespace

CUpdaterDlg::CUpdaterDlg() : CDialog(UPDATER_TEMPLATE) {}

CUpdaterDlg::~CUpdaterDlg() = default;

void CUpdaterDlg::DoDataExchange(CDataExchange& dx) {
    DDX_Control(dx, IDC_COM_PORT, m_comPortCombo);
    DDX_Control(dx, IDC_BAUD_RATE, m_baudRateCombo);
    DDX_Control(dx, IDC_LOG, m_logEdit);
    DDX_Text(dx, IDC_LOG, m_values.logText);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Check(dx, IDC_SERIAL_ENABLE, m_values.serialEnabled);
    DDX_Check(dx, IDC_USB_ENABLE, m_values.usbEnabled);
    DDX_Text(dx, IDC_VID, m_values.vidText);
    DDX_Text(dx, IDC_PID, m_values.pidText);
    DDX_Check(dx, IDC_ETHERNET_ENABLE, m_values.ethernetEnabled);
    DDX_IPAddress(dx, IDC_IP_ADDRESS, m_values.ipAddress);
    DDX_Text(dx, IDC_UDP_PORT, m_values.udpPort, UDP_PORT_LOWEST, UDP_PORT_HIGHEST);
}

bool CUpdaterDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    setWindowIcon(AppIcon());
    for (const char* port : COM_PORT_ITEMS)
        m_comPortCombo->addItem(QString::fromLatin1(port));
    for (const std::string& baud : BAUD_RATE_ITEMS)
        m_baudRateCombo->addItem(QString::fromStdString(baud));
    m_controller.InitControls();
    return true;
}

// ---- the view ----

bool CUpdaterDlg::ReadSettings(UpdaterSettings& settings) {
    bool ok = UpdateData(true);
    settings = m_values;
    return ok;
}

void CUpdaterDlg::WriteSettings(const UpdaterSettings& settings) {
    m_values = settings;
    UpdateData(false);
}

void CUpdaterDlg::ScrollLogToEnd() {
    m_logEdit->SetCaret(0x7FFF);
    m_logEdit->ScrollCaret();
}

int32_t CUpdaterDlg::SelectedItem(int id) const {
    return id == IDC_COM_PORT ? m_comPortCombo->currentIndex() : m_baudRateCombo->currentIndex();
}

void CUpdaterDlg::SelectItem(int id, int32_t index) {
    (id == IDC_COM_PORT ? m_comPortCombo : m_baudRateCombo)->setCurrentIndex(index);
}

void CUpdaterDlg::SetProgress(int32_t position, int32_t upper) {
    m_progress->setRange(0, std::max(upper, 1)); // a 0..0 range would show a busy bar
    m_progress->setValue(position);
}

void CUpdaterDlg::PostDeviceChange(uint32_t event, uint32_t deviceType, const std::string& path) {
    DeviceChangeData data{deviceType, path};
    QMetaObject::invokeMethod(
        this, [this, event, data] { m_controller.OnDeviceChange(event, &data); },
        Qt::QueuedConnection);
}

// ---- the About box ----

void CUpdaterDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QString::fromUtf8(TEXT_ABOUT_ITEM), this, [this] { OnAbout(); });
    menu.exec(event->globalPos());
}

void CUpdaterDlg::ShowAbout() {
    CAboutBox about(this);
    about.DoModal();
}

} // namespace tarvel
