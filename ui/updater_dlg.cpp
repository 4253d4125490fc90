#include "ui/updater_dlg.h"
#include "tarvel_version.h"

#include "link/operations.h"
#include "platform/format_message.h"
#include "platform/message_box.h"
#include "transport/ipv4.h"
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
#include <QPushButton>

#include <algorithm>
#include <cstdio>

namespace tarvel {

uint8_t g_savedButtonStates = 0;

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
    {IDC_BAUD_LABEL, ControlKind::Label, "Baud Rate", 87, 245, 34, 8, false},
    {IDC_CONNECT, ControlKind::PushButton, "Connect", 75, 106, 60, 14, true},
    {IDC_ERASE_PROGRAM_VERIFY, ControlKind::PushButton, "Erase-Program-Verify", 9, 122, 126, 14,
     true},
    {IDC_BOOTLOADER_VERSION, ControlKind::PushButton, "Bootloader Ver", 141, 105, 60, 14, true},
    {IDC_STATIC, ControlKind::GroupBox, "Serial Port", 17, 236, 175, 38, false},
    {IDC_COM_LABEL, ControlKind::Label, "Com Port", 25, 246, 30, 8, false},
    {IDC_STATIC, ControlKind::GroupBox, "USB", 18, 194, 175, 40, false},
    {IDC_VID, ControlKind::Edit, "", 29, 215, 50, 14, false},
    {IDC_PID, ControlKind::Edit, "", 88, 215, 53, 14, false},
    {IDC_STATIC, ControlKind::Label, "VID", 28, 204, 12, 8, false},
    {IDC_STATIC, ControlKind::Label, "PID", 88, 204, 12, 8, false},
    {IDC_SERIAL_ENABLE, ControlKind::CheckBox, "Enable", 151, 258, 37, 10, false},
    {IDC_USB_ENABLE, ControlKind::CheckBox, "Enable", 152, 220, 37, 10, false},
    {IDC_STATIC, ControlKind::GroupBox, "Ethernet", 17, 21, 176, 68, true},
    {IDC_IP_ADDRESS, ControlKind::IpAddress, "", 27, 42, 113, 15, true},
    {IDC_STATIC, ControlKind::Label, "IP Address", 27, 33, 36, 8, true},
    {IDC_ETHERNET_ENABLE, ControlKind::CheckBox, "Enable", 152, 74, 37, 10, true},
    {IDC_UDP_PORT, ControlKind::Edit, "", 27, 69, 68, 14, true},
    {IDC_STATIC, ControlKind::Label, "UDP Port", 27, 59, 30, 8, true},
};

constexpr DialogTemplate UPDATER_TEMPLATE = {
    IDD_UPDATER_DIALOG,
    "Tarvel FW Update V" TARVEL_VERSION,
    210,
    328,
    UPDATER_CONTROLS,
    static_cast<int>(sizeof UPDATER_CONTROLS / sizeof UPDATER_CONTROLS[0])};

// The operation buttons, in the order they are enabled and disabled.
constexpr int OPERATION_BUTTONS[] = {IDC_PROGRAM,
                                     IDC_LOAD_HEX,
                                     IDC_ERASE,
                                     IDC_VERIFY,
                                     IDC_RUN_APP,
                                     IDC_ERASE_PROGRAM_VERIFY,
                                     IDC_BOOTLOADER_VERSION};

// Bit i of g_savedButtonStates belongs to SAVED_BUTTONS[i].
constexpr int SAVED_BUTTONS[8] = {IDC_PROGRAM,
                                  IDC_LOAD_HEX,
                                  IDC_ERASE,
                                  IDC_VERIFY,
                                  IDC_RUN_APP,
                                  IDC_CONNECT,
                                  IDC_ERASE_PROGRAM_VERIFY,
                                  IDC_BOOTLOADER_VERSION};

uint32_t ReverseBytes(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// The text read with "%X" (an optional 0x prefix, digits of either case); fallback when it
// holds no hexadecimal number.
uint32_t ReadHexId(const std::string& text, uint32_t fallback) {
    unsigned value = 0;
    return std::sscanf(text.c_str(), "%X", &value) == 1 ? value : fallback;
}

} // namespace

CUpdaterDlg::CUpdaterDlg() : CDialog(UPDATER_TEMPLATE) {}

CUpdaterDlg::~CUpdaterDlg() = default;

void CUpdaterDlg::DoDataExchange(CDataExchange& dx) {
    DDX_Control(dx, IDC_COM_PORT, m_comPortCombo);
    DDX_Control(dx, IDC_BAUD_RATE, m_baudRateCombo);
    DDX_Control(dx, IDC_PROGRAM, m_programButton);
    DDX_Control(dx, IDC_LOAD_HEX, m_loadHexButton);
    DDX_Control(dx, IDC_ERASE, m_eraseButton);
    DDX_Control(dx, IDC_VERIFY, m_verifyButton);
    DDX_Control(dx, IDC_RUN_APP, m_runAppButton);
    DDX_Control(dx, IDC_LOG, m_logEdit);
    DDX_Text(dx, IDC_LOG, m_logText);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Control(dx, IDC_CONNECT, m_connectButton);
    DDX_Control(dx, IDC_ERASE_PROGRAM_VERIFY, m_epvButton);
    DDX_Control(dx, IDC_BOOTLOADER_VERSION, m_versionButton);
    DDX_Check(dx, IDC_SERIAL_ENABLE, m_serialEnabled);
    DDX_Check(dx, IDC_USB_ENABLE, m_usbEnabled);
    DDX_Control(dx, IDC_SERIAL_ENABLE, m_serialEnableCheck);
    DDX_Control(dx, IDC_USB_ENABLE, m_usbEnableCheck);
    DDX_Control(dx, IDC_VID, m_vidEdit);
    DDX_Control(dx, IDC_PID, m_pidEdit);
    DDX_Text(dx, IDC_VID, m_vidText);
    DDX_Text(dx, IDC_PID, m_pidText);
    DDX_Control(dx, IDC_ETHERNET_ENABLE, m_ethernetEnableCheck);
    DDX_Check(dx, IDC_ETHERNET_ENABLE, m_ethernetEnabled);
    DDX_IPAddress(dx, IDC_IP_ADDRESS, m_ipAddress);
    DDX_Text(dx, IDC_UDP_PORT, m_udpPort);
    DDX_Control(dx, IDC_IP_ADDRESS, m_ipAddressCtrl);
    DDX_Control(dx, IDC_UDP_PORT, m_udpPortEdit);
}

bool CUpdaterDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    setWindowIcon(AppIcon());
    InitControls();
    return true;
}

void CUpdaterDlg::InitControls() {
    m_epvChain = false;
    for (const char* port :
         {"COM9", "COM8", "COM7", "COM6", "COM5", "COM4", "COM3", "COM2", "COM1"})
        m_comPortCombo->insertItem(0, QString::fromLatin1(port));
    m_comPortCombo->setCurrentIndex(DEFAULT_COM_PORT_INDEX);
    for (const char* baud : {"115200", "57600", "38400", "19200", "9600"})
        m_baudRateCombo->insertItem(0, QString::fromLatin1(baud));
    m_baudRateCombo->setCurrentIndex(DEFAULT_BAUD_INDEX);
    EnableOperationButtons(false);
    EnableDlgItem(IDC_CONNECT, true);
    m_deviceConnected = false;
    m_vidText = DEFAULT_VID_TEXT;
    m_pidText = DEFAULT_PID_TEXT;
    m_serialEnabled = 1;
    m_linkType = LINK_SERIAL;
    EnableDlgItem(IDC_BAUD_RATE, true);
    EnableDlgItem(IDC_COM_PORT, true);
    EnableDlgItem(IDC_VID, false);
    EnableDlgItem(IDC_PID, false);
    EnableDlgItem(IDC_IP_ADDRESS, false);
    EnableDlgItem(IDC_UDP_PORT, false);
    uint32_t defaultAddress = 0;
    ParseDottedQuad(DEFAULT_UDP_ADDRESS, defaultAddress);
    m_ipAddress = ReverseBytes(defaultAddress);
    m_udpPort = DEFAULT_UDP_PORT;
    UpdateData(false);
}

// ---- window operations ----

void CUpdaterDlg::EnableOperationButtons(bool enable) {
    for (int id : OPERATION_BUTTONS)
        EnableDlgItem(id, enable);
}

void CUpdaterDlg::SaveButtonStates() {
    uint8_t states = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (IsDlgItemEnabled(SAVED_BUTTONS[bit]))
            states = static_cast<uint8_t>(states | (1u << bit));
    g_savedButtonStates = states;
}

void CUpdaterDlg::RestoreButtonStates() {
    for (int bit = 0; bit < 8; ++bit)
        EnableDlgItem(SAVED_BUTTONS[bit], (g_savedButtonStates >> bit) & 1);
}

void CUpdaterDlg::AppendLog(const std::string& text) {
    m_logText += text;
    m_logText += "\r\n"; // the formatter's rendering of a line feed
    UpdateData(false);
    m_logEdit->SetCaret(0x7FFF);
    m_logEdit->ScrollCaret();
}

void CUpdaterDlg::ClearLog() {
    m_logText.clear();
    UpdateData(false);
    m_logEdit->SetCaret(0x7FFF);
    m_logEdit->ScrollCaret();
}

// ---- link selection ----

void CUpdaterDlg::SelectLink(LinkType type) {
    UpdateData(true);
    m_serialEnabled = type == LINK_SERIAL;
    m_usbEnabled = type == LINK_USB;
    m_ethernetEnabled = type == LINK_UDP;
    m_linkType = type;
    EnableDlgItem(IDC_BAUD_RATE, type == LINK_SERIAL);
    EnableDlgItem(IDC_COM_PORT, type == LINK_SERIAL);
    EnableDlgItem(IDC_VID, type == LINK_USB);
    EnableDlgItem(IDC_PID, type == LINK_USB);
    EnableDlgItem(IDC_IP_ADDRESS, type == LINK_UDP);
    EnableDlgItem(IDC_UDP_PORT, type == LINK_UDP);
    UpdateData(false);
}

void CUpdaterDlg::OnSerialEnable() {
    SelectLink(LINK_SERIAL);
}
void CUpdaterDlg::OnUsbEnable() {
    SelectLink(LINK_USB);
}
void CUpdaterDlg::OnEthernetEnable() {
    SelectLink(LINK_UDP);
}

// ---- operations ----

void CUpdaterDlg::OnConnect() {
    UpdateData(true);
    if (m_deviceConnected) {
        m_deviceConnected = false;
        m_link.StopWorker();
        if (m_link.IsLinkOpen(m_linkType))
            m_link.CloseLink(m_linkType);
        AppendLog(TEXT_DISCONNECTED);
        EnableOperationButtons(false);
        SetDlgItemText(IDC_CONNECT, "Connect");
        EnableDlgItem(IDC_CONNECT, true);
        return;
    }
    int32_t comPortIndex = m_comPortCombo->currentIndex();
    int32_t baudIndex = m_baudRateCombo->currentIndex();
    uint32_t vendorId = ReadHexId(m_vidText, DEFAULT_VENDOR_ID);
    uint32_t productId = ReadHexId(m_pidText, DEFAULT_PRODUCT_ID);
    m_vidText = FormatMessageText("0x%1!X!", {vendorId});
    m_pidText = FormatMessageText("0x%1!X!", {productId});
    uint32_t ipAddress = ReverseBytes(m_ipAddress);
    uint32_t udpPort = m_udpPort & 0xFFFF;
    UpdateData(false);
    m_link.StopWorker();
    if (m_link.IsLinkOpen(m_linkType))
        m_link.CloseLink(m_linkType);
    m_link.OpenLink(m_linkType, comPortIndex, baudIndex, vendorId, productId, udpPort, ipAddress,
                    this);
    if (!m_link.IsLinkOpen(m_linkType))
        return;
    m_link.StartWorker(this);
    m_link.SendCommand(REQUEST_CONNECT);
    SetTimer(PROGRESS_TIMER_ID, PROGRESS_TIMER_MS);
    AppendLog(TEXT_PLEASE_RESET);
    SaveButtonStates();
    EnableOperationButtons(false);
}

void CUpdaterDlg::OnLoadHexFile() {
    SaveButtonStates();
    if (m_link.LoadHexFile()) {
        AppendLog(TEXT_HEX_LOADED);
        EnableDlgItem(IDC_PROGRAM, true);
        EnableDlgItem(IDC_ERASE_PROGRAM_VERIFY, true);
    } else {
        const HexCheck& check = m_link.HexSource().Check();
        if (!check.Ok()) {
            char what[160];
            std::string text = "The hex file " + m_link.HexSource().Path() +
                               " is damaged and was not loaded.\n\nLine " +
                               std::to_string(check.faults[0].line) + ": " +
                               DescribeHexFault(check.faults[0], what, sizeof what);
            if (check.faultCount > 1)
                text += "\n(" + std::to_string(check.faultCount - 1) + " more faulty line" +
                        (check.faultCount > 2 ? "s" : "") + ")";
            MessageBox(text.c_str(), "Damaged hex file", BOX_OK | BOX_ICONERROR);
        }
        AppendLog(TEXT_HEX_LOAD_FAILED);
    }
}

void CUpdaterDlg::RunOperation(const RequestValues& request, bool chain) {
    SaveButtonStates();
    EnableOperationButtons(false);
    if (chain)
        m_epvChain = true;
    m_link.SendCommand(request);
}

void CUpdaterDlg::OnErase() {
    RunOperation(REQUEST_ERASE, false);
}
void CUpdaterDlg::OnProgram() {
    RunOperation(REQUEST_PROGRAM, false);
}
void CUpdaterDlg::OnVerify() {
    RunOperation(REQUEST_VERIFY, false);
}
void CUpdaterDlg::OnEraseProgramVerify() {
    RunOperation(REQUEST_ERASE, true);
}
void CUpdaterDlg::OnBootloaderVersion() {
    RunOperation(REQUEST_VERSION, false);
}

void CUpdaterDlg::OnRunApplication() {
    m_link.SendCommand(REQUEST_RUN_APP);
    AppendLog(TEXT_RUN_APP);
}

void CUpdaterDlg::OnTimer(int id) {
    if (id != PROGRESS_TIMER_ID)
        return;
    int32_t position = 0, range = 0;
    m_link.GetProgress(position, range);
    // The bar's range is 16 bits wide: a longer file scales range and position together, so the
    // bar fills exactly when the last line is read.
    int upper = range;
    if (range > 0xFFFF) {
        upper = 0xFFFF;
        position = static_cast<int32_t>(int64_t{std::clamp(position, 0, range)} * 0xFFFF / range);
    }
    m_progress->setRange(0, std::max(upper, 1)); // a 0..0 range would show a busy bar
    m_progress->setValue(std::clamp(position, 0, upper));
}

bool CUpdaterDlg::OnLinkResponse(uintptr_t code, intptr_t data) {
    switch (code) {
    case CMD_GET_VERSION:
        if (!m_deviceConnected) {
            ClearLog();
            AppendLog(TEXT_CONNECTED);
        }
        AppendLog(VersionLine(data));
        EnableDlgItem(IDC_LOAD_HEX, true);
        EnableDlgItem(IDC_ERASE, true);
        m_deviceConnected = true;
        SetDlgItemText(IDC_CONNECT, "Disconnect");
        EnableDlgItem(IDC_BAUD_RATE, false);
        EnableDlgItem(IDC_COM_PORT, false);
        EnableDlgItem(IDC_VID, false);
        EnableDlgItem(IDC_PID, false);
        EnableDlgItem(IDC_BOOTLOADER_VERSION, true);
        break;
    case CMD_ERASE:
        AppendLog(TEXT_FLASH_ERASED);
        if (m_epvChain)
            m_link.SendCommand(REQUEST_CHAIN_PROGRAM);
        RestoreButtonStates();
        break;
    case CMD_PROGRAM:
        AppendLog(TEXT_PROGRAMMING_COMPLETED);
        RestoreButtonStates();
        EnableDlgItem(IDC_VERIFY, true);
        EnableDlgItem(IDC_RUN_APP, true);
        if (m_epvChain)
            m_link.SendCommand(REQUEST_VERIFY);
        break;
    case CMD_VERIFY: {
        bool match = VerifyMatches(data, m_link.GetImageCrc());
        // A resent frame that moved the device's address base may have laid data outside the
        // range the CRC covers: a match then proves nothing.
        if (match && m_link.StrayDataPossible()) {
            AppendLog(TEXT_STRAY_DATA);
            match = false;
        }
        AppendLog(match ? TEXT_VERIFY_OK : TEXT_VERIFY_FAILED);
        m_epvChain = false;
        RestoreButtonStates();
        EnableDlgItem(IDC_VERIFY, true);
        EnableDlgItem(IDC_RUN_APP, true);
        break;
    }
    default:
        break;
    }
    if (!m_deviceConnected)
        EnableOperationButtons(false);
    return true;
}

bool CUpdaterDlg::OnLinkNoResponse(uintptr_t code) {
    m_epvChain = false;
    if (code >= CMD_GET_VERSION && code <= CMD_VERIFY) {
        AppendLog(TEXT_NO_RESPONSE);
        RestoreButtonStates();
    }
    if (!m_deviceConnected)
        EnableOperationButtons(false);
    return true;
}

bool CUpdaterDlg::OnDeviceChange(uint32_t event, const DeviceChangeData* data) {
    if (!data || data->deviceType != DEVICE_TYPE_INTERFACE)
        return true;
    if (event < 0x8001 || event > 0x8005)
        return true;
    if (m_link.IsLinkDevicePath(m_linkType, data->devicePath.c_str()))
        OnConnect();
    return true;
}

void CUpdaterDlg::PostDeviceChange(uint32_t event, uint32_t deviceType, const std::string& path) {
    DeviceChangeData data{deviceType, path};
    QMetaObject::invokeMethod(
        this, [this, event, data] { OnDeviceChange(event, &data); }, Qt::QueuedConnection);
}

void CUpdaterDlg::OnPostedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == WM_LINK_RESPONSE)
        OnLinkResponse(wParam, lParam);
    else if (message == WM_LINK_NO_RESPONSE)
        OnLinkNoResponse(wParam);
}

void CUpdaterDlg::OnCommand(int id) {
    switch (id) {
    case IDC_CONNECT:
        OnConnect();
        break;
    case IDC_ERASE:
        OnErase();
        break;
    case IDC_LOAD_HEX:
        OnLoadHexFile();
        break;
    case IDC_PROGRAM:
        OnProgram();
        break;
    case IDC_VERIFY:
        OnVerify();
        break;
    case IDC_ERASE_PROGRAM_VERIFY:
        OnEraseProgramVerify();
        break;
    case IDC_RUN_APP:
        OnRunApplication();
        break;
    case IDC_BOOTLOADER_VERSION:
        OnBootloaderVersion();
        break;
    case IDC_SERIAL_ENABLE:
        OnSerialEnable();
        break;
    case IDC_USB_ENABLE:
        OnUsbEnable();
        break;
    case IDC_ETHERNET_ENABLE:
        OnEthernetEnable();
        break;
    default:
        break;
    }
}

// ---- closing and the About box ----

void CUpdaterDlg::OnCancel() {
    OnConfirmExit();
}

void CUpdaterDlg::OnConfirmExit() {
    if (MessageBox("Confirm Exit?", "Exit", BOX_YESNO | BOX_ICONQUESTION) == ANSWER_YES)
        CDialog::OnCancel();
}

void CUpdaterDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QString::fromUtf8(TEXT_ABOUT_ITEM), this, [this] { OnAbout(); });
    menu.exec(event->globalPos());
}

void CUpdaterDlg::OnAbout() {
    CAboutBox about(this);
    about.DoModal();
}

} // namespace tarvel
