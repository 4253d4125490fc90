#pragma once
// CUpdaterController: the updater window's behaviour without any toolkit. It owns the link
// engine and the window's state, and turns clicks, timer ticks and the engine's and the
// system's notices into the sequence of bootloader operations, the log and the controls'
// states, through a CUpdaterView. The Qt dialog and the native Windows dialog are two views of
// it.

#include "app/file_chooser.h"
#include "app/updater_ids.h"
#include "app/updater_view.h"
#include "core/engine/loader_link.h"
#include "core/engine/operations.h"
#include "core/session/flash_sequence.h"
#include "core/session/target_lock.h"
#include "core/transport/serial_link.h"

#include <array>
#include <cstdint>
#include <string>

namespace tarvel {

constexpr int PROGRESS_TIMER_ID = 2;
constexpr int PROGRESS_TIMER_MS = 300;
constexpr uint32_t WM_DEVICECHANGE = 0x0219;
// The window's device-change notices carry Windows' codes (DBT_DEVICEARRIVAL,
// DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE), on every system.
constexpr uint32_t DEVICE_ARRIVAL = 0x8000;
constexpr uint32_t DEVICE_REMOVE_COMPLETE = 0x8004;
constexpr uint32_t DEVICE_TYPE_INTERFACE = 5;
// The UDP port field takes these; a number outside them is refused at read-back with the
// text below, and the port keeps its value, as for a text without a number.
constexpr uint32_t UDP_PORT_LOWEST = 1;
constexpr uint32_t UDP_PORT_HIGHEST = 65535;
constexpr const char* TEXT_PORT_RANGE = "Please enter an integer between 1 and 65535.";
// The file dialog's filter.
constexpr const char* HEX_FILE_FILTER = "Hex File (*.hex)|*.hex|";
// An operation that found nothing to send (or no open link) ends at once with this line.
constexpr const char* TEXT_NOT_STARTED = "Nothing could be sent to the device. Operation failed";
// What the window says of a raw binary, which it has no base address for.
// What to do with a UTF-16 text file, as the window's box says it.
constexpr const char* TEXT_UTF16_ADVICE =
    "which Notepad can write: save it as UTF-8 or ANSI (File, Save As, Encoding) and flash that";
constexpr const char* TEXT_BINARY_HINT =
    "a raw binary has no addresses of its own and needs a base address, which this window does "
    "not take: flash it with tarvel-flash --base ADDR, or convert it to Intel HEX";

// The window's eight push buttons; bit i of g_savedButtonStates belongs to SAVED_BUTTONS[i].
constexpr int SAVED_BUTTONS[8] = {IDC_PROGRAM,
                                  IDC_LOAD_HEX,
                                  IDC_ERASE,
                                  IDC_VERIFY,
                                  IDC_RUN_APP,
                                  IDC_CONNECT,
                                  IDC_ERASE_PROGRAM_VERIFY,
                                  IDC_BOOTLOADER_VERSION};
// One set of eight flags, bit i for the i-th button of the saved set.
extern uint8_t g_savedButtonStates;

// A device-change notice as the window receives it.
struct DeviceChangeData {
    uint32_t deviceType;    // DEVICE_TYPE_INTERFACE for interface notices
    std::string devicePath; // the interface path
};

// The drop-down lists' items, in order: COM1..COM9 and the five rates.
extern const char* const COM_PORT_ITEMS[9];
extern const std::array<std::string, SERIAL_BAUD_COUNT> BAUD_RATE_ITEMS;

class CUpdaterController final : private CSequenceHost,
                                 private CRequestListener,
                                 private CDeviceListener {
public:
    explicit CUpdaterController(CUpdaterView& view) : m_view(view) {}
    CUpdaterController(const CUpdaterController&) = delete;
    CUpdaterController& operator=(const CUpdaterController&) = delete;

    // Once the view's controls exist (their lists filled): the initial state.
    void InitControls();

    void EnableOperationButtons(bool enable);
    void SaveButtonStates();
    void RestoreButtonStates();
    void AppendLog(const std::string& text);
    void ClearLog();

    // The handlers.
    void OnConnect();
    void OnLoadHexFile();
    void OnErase();
    void OnProgram();
    void OnVerify();
    void OnEraseProgramVerify();
    void OnBootloaderVersion();
    void OnRunApplication();
    void OnSerialEnable();
    void OnUsbEnable();
    void OnEthernetEnable();
    // Closing the window (IDCANCEL) and Enter off a push button (IDOK) alike: asks first.
    void OnConfirmExit();
    void OnTimer(int id);
    bool OnLinkResponse(uintptr_t code, intptr_t data);
    bool OnLinkNoResponse(uintptr_t code);
    bool OnDeviceChange(uint32_t event, const DeviceChangeData* data);
    void OnAbout() { m_view.ShowAbout(); }
    // The open-file dialog "Load Hex File" shows (nullptr: none; the load answers as if
    // cancelled).
    void SetFileChooser(CFileChooser* chooser) { m_chooser = chooser; }
    // A click on a button or check box, by id; false when the id is none of them.
    bool OnCommand(int id);
    // A message the engine posted (WM_LINK_RESPONSE, WM_LINK_NO_RESPONSE).
    void OnPostedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

    CLoaderLink& Link() { return m_link; }
    bool DeviceConnected() const { return m_deviceConnected; }
    bool ChainRunning() const { return m_sequence.Running() && m_sequence.IsChain(); }
    LinkType SelectedLink() const { return m_linkType; }
    const UpdaterSettings& Settings() const { return m_settings; }

private:
    void SelectLink(LinkType type);
    // Erase, Program, Verify and the chain: the flash sequence with the window's request values,
    // its steps told back to the window.
    void RunSequence(SequenceStart start, const RequestValues& program = REQUEST_CHAIN_PROGRAM);
    // Loads path through the firmware loader into the engine; a refusal is told in a box and
    // leaves no firmware loaded.
    bool LoadFirmwareFile(const std::string& path);
    // An operation whose request could not go out ends at once: TEXT_NOT_STARTED and the
    // buttons restored.
    void NotStarted();
    // CRequestListener and CDeviceListener: the engine's outcomes and the device monitor's
    // changes, posted to the window as its notices (on the worker's and the monitor's thread).
    void Answered(uint8_t code, intptr_t data) override {
        m_view.Notifications().Post(WM_LINK_RESPONSE, code, data);
    }
    void Unanswered(uint8_t code) override {
        m_view.Notifications().Post(WM_LINK_NO_RESPONSE, code, 0);
    }
    // The core's change, as the window's device-change notice (Windows' codes) at its edge.
    void DeviceChanged(DeviceChange change, const std::string& path) override {
        m_view.Notifications().PostDeviceChange(
            change == DeviceChange::Arrived ? DEVICE_ARRIVAL : DEVICE_REMOVE_COMPLETE,
            DEVICE_TYPE_INTERFACE, path);
    }
    // CSequenceHost: the requests go out through the engine when a link is open; the log lines
    // go to the log.
    bool Send(const RequestValues& request) override;
    void Log(const char* line) override { AppendLog(line); }
    void Ended() override;

    CUpdaterView& m_view;
    CLoaderLink m_link;
    CFlashSequence m_sequence{*this, m_link};
    UpdaterSettings m_settings;
    bool m_deviceConnected = false;
    // This host's lock on the device the open link talks to, as every flasher takes it: held
    // from Connect until Disconnect, so that no station or other program flashes the board the
    // window has, nor the window one of theirs.
    CTargetLock m_lock;
    LinkType m_linkType = LINK_SERIAL;
    CFileChooser* m_chooser = nullptr;
};

} // namespace tarvel
