#include "ui/updater_dlg.h"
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

constexpr ControlTemplate UPDATER_CONTROLS[] = {
    {IDC_LOAD_HEX, ControlKind::PushButton, "Load Hex File", 9, 106, 60, 14, true},
    {IDC_PROGRAM, ControlKind::PushButton, "Program", 73, 283, 60, 14, false},
    {IDC_VERIFY, ControlKind::PushButton, "Verify", 12, 283, 60, 14, false},
    {IDC_ERASE, ControlKind::PushButton, "Erase", 134, 283, 60, 14, false},
    {IDC_RUN_APP, ControlKind::PushButton, "Run Application", 141, 122, 60, 14, true},
    {IDC_PROGRESS, ControlKind::ProgressBar, "", 9, 140, 192, 8, true},
    {IDC_LOG, ControlKind::LogEdit, "", 9, 156, 192, 163, true},
    {IDC_COM_PORT, ControlKind::ComboBox, "", 25, 255, 54, 59, false},
    {IDC_BAUD_RATE, ControlKind::ComboBox, "", 88, 255, 54, 59, false},
    {IDC_SETTINGS_GROUP, ControlKind::GroupBox, "Communication Settings", 9, 11, 192, 84, true},
    {IDC_BAUD_LABEL, ControlKind::Label, "Baud Rate", 87, 245, 44, 8, false},
    {IDC_CONNECT, ControlKind::PushButton, "Connect", 75, 106, 60, 14, true},
    {IDC_ERASE_PROGRAM_VERIFY, ControlKind::PushButton, "Erase-Program-Verify", 9, 122, 126, 14,
     true},
    {IDC_BOOTLOADER_VERSION, ControlKind::PushButton, "Bootloader Ver", 141, 105, 60, 14, true},
    {IDC_STATIC, ControlKind::GroupBox, "Serial Port", 17, 236, 175, 38, false},
    {IDC_COM_LABEL, ControlKind::Label, "Com Port", 25, 246, 40, 8, false},
    {IDC_STATIC, ControlKind::GroupBox, "USB", 18, 194, 175, 40, false},
    {IDC_VID, ControlKind::Edit, "", 29, 215, 50, 14, false},
    {IDC_PID, ControlKind::Edit, "", 88, 215, 53, 14, false},
    {IDC_STATIC, ControlKind::Label, "VID", 28, 204, 18, 8, false},
    {IDC_STATIC, ControlKind::Label, "PID", 88, 204, 18, 8, false},
    {IDC_SERIAL_ENABLE, ControlKind::CheckBox, "Enable", 151, 258, 40, 10, false},
    {IDC_USB_ENABLE, ControlKind::CheckBox, "Enable", 152, 220, 40, 10, false},
    {IDC_STATIC, ControlKind::GroupBox, "Ethernet", 17, 21, 176, 68, true},
    {IDC_IP_ADDRESS, ControlKind::IpAddress, "", 27, 42, 113, 15, true},
    {IDC_STATIC, ControlKind::Label, "IP Address", 27, 33, 44, 8, true},
    {IDC_ETHERNET_ENABLE, ControlKind::CheckBox, "Enable", 152, 74, 40, 10, true},
    {IDC_UDP_PORT, ControlKind::Edit, "", 27, 69, 68, 14, true},
    {IDC_STATIC, ControlKind::Label, "UDP Port", 27, 59, 40, 8, true},
};

constexpr DialogTemplate UPDATER_TEMPLATE = {
    IDD_UPDATER_DIALOG,
    "Tarvel FW Update V" TARVEL_VERSION,
    210,
    328,
    UPDATER_CONTROLS,
    static_cast<int>(sizeof UPDATER_CONTROLS / sizeof UPDATER_CONTROLS[0])};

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
