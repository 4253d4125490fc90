#include "app/updater_controller.h"

#include "app/message_box.h"
#include "core/image/firmware_load.h"
#include "core/image/hex_check.h"
#include "core/session/target_identity.h"
#include "core/system/format_message.h"
#include "core/transport/ipv4.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tarvel {

// There is one saved set, not a stack: a second save before the restore replaces the first.
uint8_t g_savedButtonStates = 0;

const char* const COM_PORT_ITEMS[9] = {"COM1", "COM2", "COM3", "COM4", "COM5",
                                       "COM6", "COM7", "COM8", "COM9"};
// Item k is the text of SERIAL_BAUD_RATES[k], so an item's index in this list is also its index in
// the rate table.
const std::array<std::string, SERIAL_BAUD_COUNT> BAUD_RATE_ITEMS = [] {
    std::array<std::string, SERIAL_BAUD_COUNT> items;
    for (int k = 0; k < SERIAL_BAUD_COUNT; ++k)
        items[k] = std::to_string(SERIAL_BAUD_RATES[k]);
    return items;
}();

namespace {

// The operation buttons, in the order they are enabled and disabled.
constexpr int OPERATION_BUTTONS[] = {IDC_PROGRAM,
                                     IDC_LOAD_HEX,
                                     IDC_ERASE,
                                     IDC_VERIFY,
                                     IDC_RUN_APP,
                                     IDC_ERASE_PROGRAM_VERIFY,
                                     IDC_BOOTLOADER_VERSION};

// Swaps the byte order: 0xC0A80001 becomes 0x0100A8C0. Applying it twice gives the first value
// back, so one function converts the address both into and out of m_settings.
uint32_t ReverseBytes(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// The text read with "%X" (an optional 0x prefix, digits of either case); fallback when it
// holds no hexadecimal number.
uint32_t ReadHexId(const std::string& text, uint32_t fallback) {
    unsigned value = 0;
    // Text without a hexadecimal number gives 0 and empty text gives EOF, so both take the
    // fallback. Reading stops at the first character that is no hex digit: "12zz" gives 0x12.
    return std::sscanf(text.c_str(), "%X", &value) == 1 ? value : fallback;
}

} // namespace

void CUpdaterController::InitControls() {
    m_sequence.Cancel();
    m_view.SelectItem(IDC_COM_PORT, DEFAULT_COM_PORT_INDEX);
    m_view.SelectItem(IDC_BAUD_RATE, DEFAULT_BAUD_INDEX);
    // Connect is left as the way forward; Load Hex and Erase come on when a version answer
    // arrives.
    EnableOperationButtons(false);
    m_view.EnableControl(IDC_CONNECT, true);
    m_deviceConnected = false;
    m_settings.vidText = DEFAULT_VID_TEXT;
    m_settings.pidText = DEFAULT_PID_TEXT;
    m_settings.serialEnabled = 1;
    m_linkType = LINK_SERIAL;
    m_view.EnableControl(IDC_BAUD_RATE, true);
    m_view.EnableControl(IDC_COM_PORT, true);
    m_view.EnableControl(IDC_VID, false);
    m_view.EnableControl(IDC_PID, false);
    m_view.EnableControl(IDC_IP_ADDRESS, false);
    m_view.EnableControl(IDC_UDP_PORT, false);
    uint32_t defaultAddress = 0;
    ParseDottedQuad(DEFAULT_UDP_ADDRESS, defaultAddress);
    // The settings hold the first octet in the top byte, the reverse of what the parser delivers,
    // and OnConnect swaps it back before opening the link.
    m_settings.ipAddress = ReverseBytes(defaultAddress);
    m_settings.udpPort = DEFAULT_UDP_PORT;
    m_view.WriteSettings(m_settings);
}

// ---- window operations ----

void CUpdaterController::EnableOperationButtons(bool enable) {
    // Connect is not in this list, so disabling the operations still leaves the user a way to
    // disconnect.
    for (int id : OPERATION_BUTTONS)
        m_view.EnableControl(id, enable);
}

// Must run before the buttons are disabled, or the later restore would bring back the disabled
// states.
void CUpdaterController::SaveButtonStates() {
    uint8_t states = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (m_view.IsControlEnabled(SAVED_BUTTONS[bit]))
            states = static_cast<uint8_t>(states | (1u << bit));
    // With Load Hex, Erase and Connect enabled, bits 1, 2 and 5 are set and the byte is 0x26.
    g_savedButtonStates = states;
}

// Sets all eight buttons, Connect included, so callers that need some of them different apply
// their changes afterwards.
void CUpdaterController::RestoreButtonStates() {
    for (int bit = 0; bit < 8; ++bit)
        m_view.EnableControl(SAVED_BUTTONS[bit], (g_savedButtonStates >> bit) & 1);
}

void CUpdaterController::AppendLog(const std::string& text) {
    // The whole log is kept in the settings and rewritten with each line, which is why the caret
    // has to be moved to the end again.
    m_settings.logText += text;
    m_settings.logText += "\r\n"; // the formatter's rendering of a line feed
    m_view.WriteSettings(m_settings);
    m_view.ScrollLogToEnd();
}

void CUpdaterController::ClearLog() {
    m_settings.logText.clear();
    m_view.WriteSettings(m_settings);
    m_view.ScrollLogToEnd();
}

// ---- link selection ----

void CUpdaterController::SelectLink(LinkType type) {
    // Typed fields are read first because the write at the end pushes the full set and would
    // otherwise put older values back.
    m_view.ReadSettings(m_settings);
    // Setting all three flags makes the check boxes act as a radio group: choosing one clears the
    // other two, and clicking the chosen one again leaves it checked.
    m_settings.serialEnabled = type == LINK_SERIAL;
    m_settings.usbEnabled = type == LINK_USB;
    m_settings.ethernetEnabled = type == LINK_UDP;
    m_linkType = type;
    m_view.EnableControl(IDC_BAUD_RATE, type == LINK_SERIAL);
    m_view.EnableControl(IDC_COM_PORT, type == LINK_SERIAL);
    m_view.EnableControl(IDC_VID, type == LINK_USB);
    m_view.EnableControl(IDC_PID, type == LINK_USB);
    m_view.EnableControl(IDC_IP_ADDRESS, type == LINK_UDP);
    m_view.EnableControl(IDC_UDP_PORT, type == LINK_UDP);
    m_view.WriteSettings(m_settings);
}

void CUpdaterController::OnSerialEnable() {
    SelectLink(LINK_SERIAL);
}
void CUpdaterController::OnUsbEnable() {
    SelectLink(LINK_USB);
}
void CUpdaterController::OnEthernetEnable() {
    SelectLink(LINK_UDP);
}

// ---- operations ----

void CUpdaterController::OnConnect() {
    m_view.ReadSettings(m_settings);
    if (m_deviceConnected) {
        m_deviceConnected = false;
        m_link.StopWorker();
        if (m_link.IsLinkOpen(m_linkType))
            m_link.CloseLink();
        m_lock.Release();
        AppendLog(TEXT_DISCONNECTED);
        EnableOperationButtons(false);
        m_view.SetControlText(IDC_CONNECT, "Connect");
        m_view.EnableControl(IDC_CONNECT, true);
        return;
    }
    int32_t comPortIndex = m_view.SelectedItem(IDC_COM_PORT);
    int32_t baudIndex = m_view.SelectedItem(IDC_BAUD_RATE);
    uint32_t vendorId = ReadHexId(m_settings.vidText, DEFAULT_VENDOR_ID);
    uint32_t productId = ReadHexId(m_settings.pidText, DEFAULT_PRODUCT_ID);
    m_settings.vidText = FormatMessageText("0x%1!X!", {vendorId});
    m_settings.pidText = FormatMessageText("0x%1!X!", {productId});
    uint32_t ipAddress = ReverseBytes(m_settings.ipAddress);
    uint32_t udpPort = m_settings.udpPort & 0xFFFF;
    m_view.WriteSettings(m_settings);
    m_link.StopWorker();
    if (m_link.IsLinkOpen(m_linkType))
        m_link.CloseLink();
    m_lock.Release();
    m_link.OpenLink(m_linkType, comPortIndex, baudIndex, vendorId, productId, udpPort, ipAddress,
                    this);
    if (m_link.IsLinkOpen(m_linkType)) {
        // The device the link opened, by the identity every flasher locks it by.
        DeviceTarget device;
        device.linkType = m_linkType;
        device.comPortIndex = comPortIndex;
        device.udpAddress = ipAddress;
        device.udpPort = static_cast<uint16_t>(udpPort);
        device.vendorId = vendorId;
        device.productId = productId;
        if (m_linkType == LINK_USB)
            device.usbPath = m_link.HidLink().DevicePath();
        CTargetIdentities identities(SystemHidApi());
        std::string held;
        if (!m_lock.Acquire(identities.Of(device), held)) {
            // Another flasher has the board (a station, tarvel-flash, another window): nothing
            // is sent, the window stays as it was.
            m_link.CloseLink();
            if (!held.empty())
                held[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(held[0])));
            ShowMessageBox(held.c_str(), nullptr, BOX_ICONERROR);
            return;
        }
    }
    if (!m_link.IsLinkOpen(m_linkType)) {
        // The link's own report, in a box of no owner window.
        const LinkOpenError& why = m_link.Transport()->OpenError();
        if (!why.shown.empty())
            ShowMessageBox(why.shown.c_str(),
                           why.shownCaption.empty() ? nullptr : why.shownCaption.c_str(),
                           why.shownAsError ? BOX_ICONERROR : BOX_OK);
        return;
    }
    std::string why;
    if (!m_link.StartWorker(this, &why)) {
        // Nothing could be sent: the window stays as it was, the reason in a box.
        m_link.CloseLink();
        m_lock.Release();
        why = "The link's worker thread did not start: " + why;
        ShowMessageBox(why.c_str(), nullptr, BOX_ICONERROR);
        return;
    }
    m_link.SendCommand(REQUEST_CONNECT);
    m_view.StartTimer(PROGRESS_TIMER_ID, PROGRESS_TIMER_MS);
    AppendLog(TEXT_PLEASE_RESET);
    SaveButtonStates();
    EnableOperationButtons(false);
}

void CUpdaterController::OnLoadHexFile() {
    SaveButtonStates();
    // No dialog while a programming run reads the firmware: its later batches would come from
    // the new one. A cancelled dialog keeps the firmware loaded before.
    std::string path;
    // The tests run left to right and stop at the first failure, so the dialog opens only with no
    // programming run and a chooser set, and a file is loaded only after OK.
    bool loaded = !m_link.IsProgramming() && m_chooser &&
                  m_chooser->ChooseOpenFile(HEX_FILE_FILTER, path) && LoadFirmwareFile(path);
    if (loaded) {
        AppendLog(TEXT_HEX_LOADED);
        m_view.EnableControl(IDC_PROGRAM, true);
        m_view.EnableControl(IDC_ERASE_PROGRAM_VERIFY, true);
        return;
    }
    // A cancelled dialog, a missing chooser and a programming run end here as well as a refused
    // file. What the engine still holds, not the cause, decides whether the two programming
    // buttons go off.
    AppendLog(TEXT_HEX_LOAD_FAILED);
    if (!m_link.HexSource().IsOpen()) { // nothing left to program: never erase for it
        m_view.EnableControl(IDC_PROGRAM, false);
        m_view.EnableControl(IDC_ERASE_PROGRAM_VERIFY, false);
    }
}

bool CUpdaterController::LoadFirmwareFile(const std::string& path) {
    FirmwareRequest request;
    request.files = {path};
    request.binaryHint = TEXT_BINARY_HINT;
    request.utf16Advice = TEXT_UTF16_ADVICE;
    FirmwareImage image;
    std::string error;
    if (LoadFirmware(request, image, error)) {
        m_link.HexSource().Use(image.firmware);
        return true;
    }
    m_link.HexSource().Use(nullptr); // a refused file leaves nothing to program
    std::string text;
    const char* caption = "Firmware file not loaded";
    if (image.faultsListed) {
        const HexCheck& check = image.hexFaults;
        char what[160];
        text = "The hex file " + path + " is damaged and was not loaded.\n\nLine " +
               std::to_string(check.faults[0].line) + ": " +
               DescribeHexFault(check.faults[0], what, sizeof what);
        if (check.faultCount > 1)
            text += "\n(" + std::to_string(check.faultCount - 1) + " more faulty line" +
                    (check.faultCount > 2 ? "s" : "") + ")";
        caption = "Damaged hex file";
    } else {
        text = "The file " + path + " was not loaded.\n\n" + error;
    }
    m_view.ShowMessage(text.c_str(), caption, BOX_OK | BOX_ICONERROR);
    return false;
}

// Succeeds only if the worker runs, a transport exists, it is open and the engine accepts the
// request. Checking the pointer before IsOpen covers the time when no transport exists.
bool CUpdaterController::Send(const RequestValues& request) {
    const CTransport* link = m_link.Transport();
    return m_link.IsWorkerRunning() && link && link->IsOpen() && m_link.SendCommand(request);
}

void CUpdaterController::NotStarted() {
    AppendLog(TEXT_NOT_STARTED);
    RestoreButtonStates();
    // The restored states may include enabled operations, so without a connected device they are
    // switched off once more.
    if (!m_deviceConnected)
        EnableOperationButtons(false);
}

void CUpdaterController::Ended() {
    // Other outcomes need no work here: OnLinkResponse and OnLinkNoResponse restore the buttons
    // when an answer or a silence arrives.
    if (m_sequence.Result().outcome == StepOutcome::NothingToSend)
        NotStarted();
}

void CUpdaterController::RunSequence(SequenceStart start, const RequestValues& program) {
    // Saved before Start, because a sequence with nothing to send ends through NotStarted, which
    // restores these states.
    SaveButtonStates();
    EnableOperationButtons(false);
    // One round, no connect between rounds, and a match after resent frames that may have laid
    // stray data is asked for and then counted as failed.
    SequenceValues values;
    values.program = program;
    values.rounds = 1;
    values.reconnect = false;
    values.strayDataEndsProgram = false;
    m_sequence.Start(values, start);
}

void CUpdaterController::OnErase() {
    RunSequence(SequenceStart::Erase);
}
// Program alone passes its own request values; the other starts take the default,
// REQUEST_CHAIN_PROGRAM.
void CUpdaterController::OnProgram() {
    RunSequence(SequenceStart::Program, REQUEST_PROGRAM);
}
void CUpdaterController::OnVerify() {
    RunSequence(SequenceStart::Verify);
}
void CUpdaterController::OnEraseProgramVerify() {
    if (!m_link.HexSource().IsOpen())
        return; // the chain erases only for a file that will program
    RunSequence(SequenceStart::Chain);
}
void CUpdaterController::OnBootloaderVersion() {
    SaveButtonStates();
    EnableOperationButtons(false);
    // This request bypasses the sequence, so Ended is not what reports its failure and the result
    // is checked here.
    if (!Send(REQUEST_VERSION))
        NotStarted();
}

void CUpdaterController::OnRunApplication() {
    if (m_link.SendCommand(REQUEST_RUN_APP)) // the log tells only of a request that goes out
        AppendLog(TEXT_RUN_APP);
}

void CUpdaterController::OnTimer(int id) {
    if (id != PROGRESS_TIMER_ID)
        return;
    int32_t position = 0, range = 0;
    m_link.GetProgress(position, range);
    // The bar's range is 16 bits wide: a longer file scales range and position together, so the
    // bar fills exactly when the last line is read.
    int32_t upper = range;
    if (range > 0xFFFF) {
        upper = 0xFFFF;
        // For a range of 131070, position 65535 becomes 65535 * 65535 / 131070 = 32767, half of
        // the bar. The product needs 64 bits, and clamping first keeps a position beyond the range
        // from overfilling the bar.
        position = static_cast<int32_t>(int64_t{std::clamp(position, 0, range)} * 0xFFFF / range);
    }
    // The inner maximum keeps the clamp's bounds in order when the range is zero or negative; the
    // position is then 0.
    m_view.SetProgress(std::clamp(position, 0, std::max(upper, 0)), upper);
}

bool CUpdaterController::OnLinkResponse(uintptr_t code, intptr_t data) {
    switch (code) {
    case CMD_GET_VERSION:
        // The first version answer clears the log, reset prompt included, and reports the
        // connection. Later ones, asked for with the version button, just add their line.
        if (!m_deviceConnected) {
            ClearLog();
            AppendLog(TEXT_CONNECTED);
        }
        AppendLog(VersionLine(data));
        m_view.EnableControl(IDC_LOAD_HEX, true);
        m_view.EnableControl(IDC_ERASE, true);
        m_deviceConnected = true;
        m_view.SetControlText(IDC_CONNECT, "Disconnect");
        m_view.EnableControl(IDC_BAUD_RATE, false);
        m_view.EnableControl(IDC_COM_PORT, false);
        m_view.EnableControl(IDC_VID, false);
        m_view.EnableControl(IDC_PID, false);
        m_view.EnableControl(IDC_BOOTLOADER_VERSION, true);
        break;
    // The sequence logs what each answer means and sends the chain's next request; the
    // buttons come back, and while the chain goes on nothing may start another operation.
    case CMD_ERASE:
        // The sequence goes first because it may send the chain's next request; ChainRunning below
        // must see the state after that step.
        m_sequence.OnAnswer(static_cast<uint8_t>(code), data);
        RestoreButtonStates();
        if (ChainRunning())
            EnableOperationButtons(false);
        break;
    case CMD_PROGRAM:
    case CMD_VERIFY:
        m_sequence.OnAnswer(static_cast<uint8_t>(code), data);
        RestoreButtonStates();
        // The saved states date from before the operation and may have these two off, so they are
        // enabled after the restore.
        m_view.EnableControl(IDC_VERIFY, true);
        m_view.EnableControl(IDC_RUN_APP, true);
        if (ChainRunning()) // until the chain's verification answers
            EnableOperationButtons(false);
        break;
    default:
        break;
    }
    // Comes last so that it overrides the cases above: an erase answer still queued when the user
    // disconnects must not bring the operation buttons back.
    if (!m_deviceConnected)
        EnableOperationButtons(false);
    return true;
}

bool CUpdaterController::OnLinkNoResponse(uintptr_t code) {
    // The range test depends on the numeric order of the codes: erase, verify and whatever lies
    // between them go to the sequence.
    if (code >= CMD_ERASE && code <= CMD_VERIFY) {
        m_sequence.OnSilence(static_cast<uint8_t>(code)); // logs it; the chain ends
        RestoreButtonStates();
    } else if (code == CMD_GET_VERSION) {
        m_sequence.Cancel();
        AppendLog(TEXT_NO_RESPONSE);
        RestoreButtonStates();
    } else {
        // Other codes stop the sequence without a log line and without restoring buttons.
        m_sequence.Cancel();
    }
    if (!m_deviceConnected)
        EnableOperationButtons(false);
    return true;
}

bool CUpdaterController::OnDeviceChange(uint32_t event, const DeviceChangeData* data) {
    if (!data || data->deviceType != DEVICE_TYPE_INTERFACE)
        return true;
    // Arrival, 0x8000, falls outside this range and is ignored; removal, 0x8004, passes.
    if (event < 0x8001 || event > 0x8005)
        return true;
    // Notices for other devices are filtered out by path. OnConnect is a toggle, so losing the
    // connected device takes its disconnect branch.
    if (m_link.IsLinkDevicePath(m_linkType, data->devicePath.c_str()))
        OnConnect();
    return true;
}

void CUpdaterController::OnPostedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Completes the path that Answered and Unanswered begin on the worker's thread: they post, and
    // the view delivers here on the window's thread, so the handlers can touch controls and state
    // without locks.
    if (message == WM_LINK_RESPONSE)
        OnLinkResponse(wParam, lParam);
    else if (message == WM_LINK_NO_RESPONSE)
        OnLinkNoResponse(wParam);
}

bool CUpdaterController::OnCommand(int id) {
    switch (id) {
    case IDC_CONNECT:
        OnConnect();
        return true;
    case IDC_ERASE:
        OnErase();
        return true;
    case IDC_LOAD_HEX:
        OnLoadHexFile();
        return true;
    case IDC_PROGRAM:
        OnProgram();
        return true;
    case IDC_VERIFY:
        OnVerify();
        return true;
    case IDC_ERASE_PROGRAM_VERIFY:
        OnEraseProgramVerify();
        return true;
    case IDC_RUN_APP:
        OnRunApplication();
        return true;
    case IDC_BOOTLOADER_VERSION:
        OnBootloaderVersion();
        return true;
    case IDC_SERIAL_ENABLE:
        OnSerialEnable();
        return true;
    case IDC_USB_ENABLE:
        OnUsbEnable();
        return true;
    case IDC_ETHERNET_ENABLE:
        OnEthernetEnable();
        return true;
    default:
        return false;
    }
}

// ---- closing ----

void CUpdaterController::OnConfirmExit() {
    // Any answer but Yes leaves the window open.
    if (m_view.ShowMessage("Confirm Exit?", "Exit", BOX_YESNO | BOX_ICONQUESTION) == ANSWER_YES)
        m_view.CloseWindow();
}

} // namespace tarvel
