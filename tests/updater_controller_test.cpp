// The updater window's behaviour, whatever draws it: the controller against a fake view, driven
// by a table of event sequences. The engine's own notices are recorded, never delivered: each
// sequence says which answers arrive. The device is a scripted HID device, so nothing leaves
// the process. Runs on Linux and under Wine.

#include "app/file_chooser.h"
#include "app/message_box.h"
#include "app/updater_controller.h"
#include "core/engine/commands.h"
#include "core/protocol/crc16.h"
#include "link_fakes.h"
#include "loader_link_access.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace tarvel;

namespace {

// The one path the scripted device is listed under. A removal step that names it ends the
// connection, while one naming a different path must leave the controller connected.
constexpr const char* DEVICE_PATH = "/dev/hidraw-tarvel-test";

// Stands in for both the window and the receiver of the link's notices. Whatever the controller
// sets is stored in public fields that the tests read afterwards, and nothing here calls back into
// the controller, so events reach it only through the steps.
class CFakeView final : public CUpdaterView, public CNotifyWindow {
public:
    // Hands over a copy of the stored settings and reports success each time. Together with
    // WriteSettings this is a plain round trip, so text the controller adds to the log ends up in
    // settings.logText, where LastLine looks for it.
    bool ReadSettings(UpdaterSettings& s) override {
        s = settings;
        return true;
    }
    void WriteSettings(const UpdaterSettings& s) override { settings = s; }
    void ScrollLogToEnd() override {}
    // Throws std::out_of_range for a control that never had an item selected, so reading an unset
    // list fails the test instead of yielding a made-up index.
    int32_t SelectedItem(int id) const override { return selected.at(id); }
    void SelectItem(int id, int32_t index) override { selected[id] = index; }
    void EnableControl(int id, bool enable) override { enabled[id] = enable; }
    // A control that was never enabled or disabled counts as disabled. A button the controller has
    // not touched therefore agrees with a table row that does not list it.
    bool IsControlEnabled(int id) const override {
        auto found = enabled.find(id);
        return found != enabled.end() && found->second;
    }
    void SetControlText(int id, const std::string& text) override { texts[id] = text; }
    void SetProgress(int32_t position, int32_t upper) override {
        progress = position;
        progressUpper = upper;
    }
    // Answers at once with the preset value, so the controller never blocks. Only the text is
    // kept; the second argument and the flags are ignored, and no test can check them through this
    // fake.
    int ShowMessage(const char* text, const char*, unsigned) override {
        asked.push_back(text);
        return answer;
    }
    // The timer is noted but never fires. Time does not pass in these tests, and a missing answer
    // has to be played with a Silence step.
    void StartTimer(int id, int ms) override { timers[id] = ms; }
    void CloseWindow() override { closed = true; }
    void ShowAbout() override {}
    // Returning the view itself routes the notices to the empty Post, which drops them.
    CNotifyWindow& Notifications() override { return *this; }
    // The engine's notices: kept, not delivered.
    void Post(uint32_t, uintptr_t, intptr_t) override {}

    // The last line of the log.
    std::string LastLine() const {
        // Works on a copy, since the closing line break is cut off before the search. With
        // "A\r\nB\r\n" the copy becomes "A\r\nB", the break is found at 1 and the result is "B".
        // An empty log gives an empty string, and a log ending in two breaks does too, because
        // only one is removed.
        std::string log = settings.logText;
        if (log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0)
            log.resize(log.size() - 2);
        size_t cut = log.rfind("\r\n");
        return cut == std::string::npos ? log : log.substr(cut + 2);
    }

    UpdaterSettings settings;
    std::map<int, int32_t> selected;
    std::map<int, bool> enabled;
    std::map<int, std::string> texts;
    std::map<int, int> timers;
    std::vector<std::string> asked;
    // The default is no, so a question a test did not expect is not agreed to by accident.
    int answer = ANSWER_NO;
    // -1 marks progress that has not been set yet, as distinct from a real position of 0.
    int32_t progress = -1, progressUpper = -1;
    bool closed = false;
};

// One event of a sequence.
using Step = std::function<void(CUpdaterController&, CFakeView&)>;

// Builds the event without running it. The id is captured by value because the step is played
// later, against a controller that does not exist yet when the tables are written.
Step Click(int id) {
    return [id](CUpdaterController& c, CFakeView&) { c.OnCommand(id); };
}
// Calls the handler directly, as if the link had posted the notice, so a sequence can deliver an
// answer at any moment, even after the device is gone. Commands whose answer carries no data leave
// it at 0.
Step Answer(uintptr_t code, intptr_t data = 0) {
    return [code, data](CUpdaterController& c, CFakeView&) {
        c.OnPostedMessage(WM_LINK_RESPONSE, code, data);
    };
}
// The device reports the CRC of the image the link built, or another one.
Step VerifyAnswer(bool matches) {
    return [matches](CUpdaterController& c, CFakeView&) {
        // The CRC is read when the step runs, not when the table is built, because the image
        // belongs to the controller of that run. XOR with a non-zero constant is sure to give a
        // different 16-bit value: 0x1234 becomes 0x486E.
        uint16_t crc = c.Link().GetImageCrc();
        c.OnPostedMessage(WM_LINK_RESPONSE, CMD_VERIFY, matches ? crc : crc ^ 0x5A5A);
    };
}
// Delivers the notice that a command went unanswered. It arrives immediately, so no test waits for
// a real timeout.
Step Silence(uintptr_t code) {
    return [code](CUpdaterController& c, CFakeView&) {
        c.OnPostedMessage(WM_LINK_NO_RESPONSE, code, 0);
    };
}
// The path is taken and captured by value, so a temporary string can be passed and the step can be
// copied freely between sequences.
Step Load(std::string path) {
    return [path](CUpdaterController& c, CFakeView&) {
        // The chooser lives only as long as this step, and the controller is given its address. It
        // has to be taken back after the command, or a later click on the load button would use a
        // dead object.
        CFixedPathChooser chooser(path);
        c.SetFileChooser(&chooser);
        c.OnCommand(IDC_LOAD_HEX);
        c.SetFileChooser(nullptr);
    };
}
// Click(IDC_LOAD_HEX) alone: no chooser is set, so the dialog answers as if cancelled.
Step Removed(const char* path) {
    // Only the pointer is captured, not the text, so the path must outlive the step. String
    // literals and DEVICE_PATH do.
    return [path](CUpdaterController& c, CFakeView&) {
        // The controller gets a pointer to this local, which is valid only during the call.
        DeviceChangeData data{DEVICE_TYPE_INTERFACE, path};
        c.OnDeviceChange(0x8004, &data);
    };
}
Step Exit(int answer) {
    return [answer](CUpdaterController& c, CFakeView& v) {
        // The answer has to be in place first, because the question is asked and answered inside
        // OnConfirmExit.
        v.answer = answer;
        c.OnConfirmExit();
    };
}

const std::string GOOD_FILE = std::string(TEST_DATA_DIR) + "/ramp32.hex";
const std::string SRECORD_FILE = std::string(TEST_DATA_DIR) + "/ramp32.srec";
const std::string ELF_FILE = std::string(TEST_DATA_DIR) + "/elf/tarvel_app.elf";
// Must stay absent from the test data, since the cases that use it expect the open to fail.
const std::string MISSING_FILE = std::string(TEST_DATA_DIR) + "/no-such-file.hex";
// The two bytes differ on purpose of the check: low byte 1 and high byte 2 must be logged as 1.2,
// and a swapped order would show as 2.1.
const intptr_t VERSION_1_2 = 0x0201; // minor byte high, major byte low

// Ticks USB and connects; the scripted device answers nothing by itself.
const std::vector<Step> CONNECTED = {Click(IDC_USB_ENABLE), Click(IDC_CONNECT),
                                     Answer(CMD_GET_VERSION, VERSION_1_2)};

// Takes the first sequence by value and appends to that copy, so shared sequences such as
// CONNECTED stay unchanged. Calls nest: Then(Then(CONNECTED, EPV), more) plays the connection, the
// load and chain click, then the rest.
std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// A controller with its initial state, over a fake view and the scripted HID device.
struct ControllerOnAScriptedDevice {
    ControllerOnAScriptedDevice() {
        // The device is listed and the fake backend installed before any command is played, so a
        // connect finds the scripted device and not the machine's real HID devices.
        hid.devices.push_back({HidEntry(DEVICE_PATH, 0x4D8, 0x3C)});
        controller.Link().HidLink().SetBackend(&hid, &monitor);
        controller.InitControls();
    }
    // The fakes are declared before the controller. Members are destroyed in reverse order, so the
    // controller goes first, while the objects it was given still exist. Keep it last.
    CFakeHidApi hid;
    CFakeDeviceMonitor monitor;
    CFakeView view;
    CUpdaterController controller{view};
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // The complete expectation, not a minimum: a saved button missing from this set must be
    // disabled.
    std::set<int> enabled; // of SAVED_BUTTONS
    // Empty means the controller has not set a caption yet, which holds until the first successful
    // connection.
    const char* connectCaption;
    std::string lastLine;
    bool connected;
    bool closed = false;
};

} // namespace

TEST(UpdaterController, EventSequences) {
    const std::set<int> CONNECTED_BUTTONS = {IDC_CONNECT, IDC_LOAD_HEX, IDC_ERASE,
                                             IDC_BOOTLOADER_VERSION};
    const std::set<int> LOADED_BUTTONS = {IDC_CONNECT, IDC_LOAD_HEX,
                                          IDC_ERASE,   IDC_BOOTLOADER_VERSION,
                                          IDC_PROGRAM, IDC_ERASE_PROGRAM_VERIFY};
    // Both outcomes of a verify share this set. A CRC mismatch is told apart from a match only by
    // the last log line.
    std::set<int> verifiedButtons = LOADED_BUTTONS;
    verifiedButtons.insert({IDC_VERIFY, IDC_RUN_APP});
    const std::vector<Step> EPV = {Load(GOOD_FILE), Click(IDC_ERASE_PROGRAM_VERIFY)};
    // Holds only an Intel HEX end-of-file record, so it is well formed but carries no data. The
    // load steps keep just the path, so the file objects are declared ahead of the loop and
    // outlive it.
    const CTempFile noData(":00000001FF\n");
    // The length is given explicitly because the second byte is zero; built from the literal
    // alone, the string would stop after one byte.
    const CTempFile binary(std::string("\x7f\x00\x01\x02", 4));

    // Each row gives the events, then the state expected after the last of them. Intermediate
    // states are not checked, so a sequence with several interesting moments, such as the chain,
    // appears as several rows that each stop one answer later.
    const Case cases[] = {
        {"opened", {}, {IDC_CONNECT}, "", "", false},
        {"connect, waiting for the answer",
         {Click(IDC_USB_ENABLE), Click(IDC_CONNECT)},
         {IDC_CONNECT},
         "",
         TEXT_PLEASE_RESET,
         false},
        {"connect answered", CONNECTED, CONNECTED_BUTTONS, "Disconnect",
         "Bootloader Firmware Version: 1.2", true},
        {"connect not answered",
         {Click(IDC_USB_ENABLE), Click(IDC_CONNECT), Silence(CMD_GET_VERSION)},
         {IDC_CONNECT},
         "",
         TEXT_NO_RESPONSE,
         false},
        {"file loaded", Then(CONNECTED, {Load(GOOD_FILE)}), LOADED_BUTTONS, "Disconnect",
         TEXT_HEX_LOADED, true},
        {"file not loaded", Then(CONNECTED, {Load(MISSING_FILE)}), CONNECTED_BUTTONS, "Disconnect",
         TEXT_HEX_LOAD_FAILED, true},
        // A load that fails and leaves no file in use leaves nothing to program: the chain
        // cannot erase the device for it, even when clicked.
        {"a good file, then a failed load", Then(CONNECTED, {Load(GOOD_FILE), Load(MISSING_FILE)}),
         CONNECTED_BUTTONS, "Disconnect", TEXT_HEX_LOAD_FAILED, true},
        {"a good file, a failed load, then the chain",
         Then(CONNECTED, {Load(GOOD_FILE), Load(MISSING_FILE), Click(IDC_ERASE_PROGRAM_VERIFY)}),
         CONNECTED_BUTTONS, "Disconnect", TEXT_HEX_LOAD_FAILED, true},
        // Every format that carries its own addresses; a file the loader refuses leaves nothing
        // to program, and a good one after it loads.
        {"an S-record file loaded", Then(CONNECTED, {Load(SRECORD_FILE)}), LOADED_BUTTONS,
         "Disconnect", TEXT_HEX_LOADED, true},
        {"an ELF file loaded", Then(CONNECTED, {Load(ELF_FILE)}), LOADED_BUTTONS, "Disconnect",
         TEXT_HEX_LOADED, true},
        {"a file with no data for the flash window", Then(CONNECTED, {Load(noData.Path())}),
         CONNECTED_BUTTONS, "Disconnect", TEXT_HEX_LOAD_FAILED, true},
        {"a good file, then one with no data, then the chain",
         Then(CONNECTED, {Load(GOOD_FILE), Load(noData.Path()), Click(IDC_ERASE_PROGRAM_VERIFY)}),
         CONNECTED_BUTTONS, "Disconnect", TEXT_HEX_LOAD_FAILED, true},
        {"a raw binary", Then(CONNECTED, {Load(binary.Path())}), CONNECTED_BUTTONS, "Disconnect",
         TEXT_HEX_LOAD_FAILED, true},
        {"a refused file, then a good one", Then(CONNECTED, {Load(noData.Path()), Load(GOOD_FILE)}),
         LOADED_BUTTONS, "Disconnect", TEXT_HEX_LOADED, true},
        // A step that cannot start ends at once, its buttons back: the window never waits for
        // an answer that cannot come.
        {"erase with no link open", {Click(IDC_ERASE)}, {IDC_CONNECT}, "", TEXT_NOT_STARTED, false},
        {"the chain's erase answered after the device went",
         Then(Then(CONNECTED, EPV), {Removed(DEVICE_PATH), Answer(CMD_ERASE)}),
         {IDC_CONNECT},
         "Connect",
         TEXT_NOT_STARTED,
         false},
        {"a good file, then a cancelled load",
         Then(CONNECTED, {Load(GOOD_FILE), Click(IDC_LOAD_HEX)}), LOADED_BUTTONS, "Disconnect",
         TEXT_HEX_LOAD_FAILED, true},
        {"erase-program-verify running",
         Then(CONNECTED, EPV),
         {IDC_CONNECT},
         "Disconnect",
         TEXT_HEX_LOADED,
         true},
        // While the chain runs, nothing that would start another operation is enabled; the
        // buttons come back with its end.
        {"erase-program-verify, programming",
         Then(Then(CONNECTED, EPV), {Answer(CMD_ERASE)}),
         {IDC_CONNECT},
         "Disconnect",
         TEXT_FLASH_ERASED,
         true},
        {"erase-program-verify, verifying",
         Then(Then(CONNECTED, EPV), {Answer(CMD_ERASE), Answer(CMD_PROGRAM)}),
         {IDC_CONNECT},
         "Disconnect",
         TEXT_PROGRAMMING_COMPLETED,
         true},
        {"erase-program-verify verified",
         Then(Then(CONNECTED, EPV), {Answer(CMD_ERASE), Answer(CMD_PROGRAM), VerifyAnswer(true)}),
         verifiedButtons, "Disconnect", TEXT_VERIFY_OK, true},
        {"erase-program-verify, the CRC differs",
         Then(Then(CONNECTED, EPV), {Answer(CMD_ERASE), Answer(CMD_PROGRAM), VerifyAnswer(false)}),
         verifiedButtons, "Disconnect", TEXT_VERIFY_FAILED, true},
        {"erase-program-verify, erase not answered",
         Then(Then(CONNECTED, EPV), {Silence(CMD_ERASE)}), LOADED_BUTTONS, "Disconnect",
         TEXT_NO_RESPONSE, true},
        {"erase-program-verify, program not answered",
         Then(Then(CONNECTED, EPV), {Answer(CMD_ERASE), Silence(CMD_PROGRAM)}), LOADED_BUTTONS,
         "Disconnect", TEXT_NO_RESPONSE, true},
        {"the device removed in the middle of the chain",
         Then(Then(CONNECTED, EPV), {Answer(CMD_ERASE), Removed(DEVICE_PATH)}),
         {IDC_CONNECT},
         "Connect",
         TEXT_DISCONNECTED,
         false},
        {"another device removed", Then(CONNECTED, {Removed("/dev/hidraw-other")}),
         CONNECTED_BUTTONS, "Disconnect", "Bootloader Firmware Version: 1.2", true},
        {"disconnected by hand",
         Then(CONNECTED, {Click(IDC_CONNECT)}),
         {IDC_CONNECT},
         "Connect",
         TEXT_DISCONNECTED,
         false},
        {"exit asked, answered no", {Exit(ANSWER_NO)}, {IDC_CONNECT}, "", "", false, false},
        {"exit asked, answered yes", {Exit(ANSWER_YES)}, {IDC_CONNECT}, "", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller, view and device for each row, so no log text, firmware or connection
        // carries over and rows can be reordered.
        ControllerOnAScriptedDevice window;
        CFakeView& view = window.view;
        CUpdaterController& controller = window.controller;
        for (const Step& step : c.steps)
            step(controller, view);
        // Checks both directions. In the "opened" row only IDC_CONNECT must be enabled, and every
        // other saved button must not be.
        for (int id : SAVED_BUTTONS)
            EXPECT_EQ(view.IsControlEnabled(id), c.enabled.count(id) == 1) << "button " << id;
        // Indexing the map creates an empty string for a caption that was never set, which is what
        // the rows with "" rely on.
        EXPECT_EQ(view.texts[IDC_CONNECT], c.connectCaption);
        EXPECT_EQ(view.LastLine(), c.lastLine);
        EXPECT_EQ(controller.DeviceConnected(), c.connected);
        EXPECT_EQ(view.closed, c.closed);
        // Matters only for rows that end in no answer or a step that did not start: there the
        // chain must have ended as well. For other last lines the condition is false whatever the
        // chain does, so the rows that stop halfway through it pass.
        EXPECT_FALSE(controller.ChainRunning() &&
                     (c.lastLine == TEXT_NO_RESPONSE || c.lastLine == TEXT_NOT_STARTED));
    }
}

TEST(UpdaterController, AFileWithARecordBehindOtherBytesIsRefusedAsDamaged) {
    // Two files joined with cat: the second one's byte-order mark stands before a record.
    ControllerOnAScriptedDevice window;
    CFakeView& view = window.view;
    CUpdaterController& controller = window.controller;
    for (const Step& step : Then(CONNECTED, {Load(GOOD_FILE), Load(std::string(TEST_DATA_DIR) +
                                                                   "/joined_with_cat.hex")}))
        step(controller, view);
    // Fatal on failure, because the next check reads the first box. Exactly one also means that
    // loading the good file showed none.
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_NE(view.asked[0].find("is damaged and was not loaded.\n\nLine 3: a byte-order mark "
                                 "stands before the ':'"),
              std::string::npos)
        << view.asked[0];
    EXPECT_EQ(view.LastLine(), TEXT_HEX_LOAD_FAILED);
    // The good file had made programming possible, so these buttons must be withdrawn again after
    // the refused load.
    EXPECT_FALSE(view.IsControlEnabled(IDC_ERASE_PROGRAM_VERIFY));
    EXPECT_FALSE(view.IsControlEnabled(IDC_PROGRAM));
}

TEST(UpdaterController, AFileThatWritesAnAddressTwiceLoadsWithTheLaterBytes) {
    // 0x00..0x0F at 0x9D000000, then 0xAA 0xBB at 0x9D000004: the image verification compares
    // holds the later bytes, and the file loads without a box.
    const CTempFile twice(":020000041D00DD\n:10000000000102030405060708090A0B0C0D0E0F78\n"
                          ":02000400AABB95\n:00000001FF\n");
    ControllerOnAScriptedDevice window;
    CFakeView& view = window.view;
    CUpdaterController& controller = window.controller;
    for (const Step& step : Then(CONNECTED, {Load(twice.Path())}))
        step(controller, view);
    EXPECT_TRUE(view.asked.empty());
    uint8_t image[16];
    for (int k = 0; k < 16; ++k)
        image[k] = static_cast<uint8_t>(k);
    image[4] = 0xAA, image[5] = 0xBB;
    EXPECT_EQ(controller.Link().GetImageCrc(), Crc16(image, sizeof image));
    EXPECT_TRUE(view.IsControlEnabled(IDC_ERASE_PROGRAM_VERIFY));
}

// A file the loader refuses is told in a box with its reason, and the chain erases nothing for
// it; the same for a raw binary, which has no addresses for the window to place.
TEST(UpdaterController, ARefusedFileIsToldAndErasesNothing) {
    const CTempFile noData(":00000001FF\n");
    const CTempFile binary(std::string("\x7f\x00\x01\x02", 4));
    struct Case {
        std::string file;
        const char* reason;
    } cases[] = {
        {noData.Path(), "holds no data for the flash window 0x9D000000..0x9D4FFFFF"},
        {binary.Path(), "not a firmware file: expected Intel HEX, S-record or ELF; a raw binary "
                        "has no addresses of its own"},
        {MISSING_FILE, "cannot open firmware file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ControllerOnAScriptedDevice window;
        CFakeView& view = window.view;
        CUpdaterController& controller = window.controller;
        // The good file comes first so that there is firmware the chain could wrongly fall back on
        // once the second load is refused.
        for (const Step& step :
             Then(CONNECTED, {Load(GOOD_FILE), Load(c.file), Click(IDC_ERASE_PROGRAM_VERIFY)}))
            step(controller, view);
        // One box in total: it belongs to the refused load, and the click on the chain adds none.
        ASSERT_EQ(view.asked.size(), 1u);
        EXPECT_NE(view.asked[0].find(c.reason), std::string::npos) << view.asked[0];
        EXPECT_EQ(view.asked[0].find("needs --base"), std::string::npos) << view.asked[0];
        EXPECT_EQ(view.LastLine(), TEXT_HEX_LOAD_FAILED);
        // A refused load also drops the firmware that was loaded before it; the earlier file does
        // not stay in use.
        EXPECT_FALSE(controller.Link().HexSource().IsOpen());
        EXPECT_FALSE(controller.ChainRunning());
        // The link's current command is still the version request from connecting. An erase
        // started by the last click would have replaced it.
        EXPECT_EQ(CLoaderLinkProbe::CurrentCommand(controller.Link()), CMD_GET_VERSION);
    }
}

// The file dialog offers hex files; while a programming run reads the firmware, no dialog is
// shown and the firmware stays.
TEST(UpdaterController, TheDialogIsShownOnlyWhenALoadMayReplaceTheFirmware) {
    // Picks a good file whenever it is asked, so a dialog shown at the wrong time would be counted
    // and would also load successfully.
    struct CCountingChooser final : CFileChooser {
        bool ChooseOpenFile(const char* filter, std::string& path) override {
            ++shown;
            lastFilter = filter;
            path = GOOD_FILE;
            return true;
        }
        int shown = 0;
        std::string lastFilter;
    } counting;
    ControllerOnAScriptedDevice window;
    CUpdaterController& controller = window.controller;
    // The program command is left unanswered, which keeps the run in progress for the checks
    // below.
    for (const Step& step : Then(CONNECTED, {Load(GOOD_FILE), Click(IDC_PROGRAM)}))
        step(controller, window.view);
    // The rest of the test means nothing unless programming is really under way, so it stops here
    // otherwise.
    ASSERT_TRUE(controller.Link().IsProgramming());
    // Kept to compare afterwards: the refused click must leave this very firmware in place, not an
    // equal one loaded again.
    FirmwarePtr before = controller.Link().HexSource().Firmware();
    // The chooser is declared before the window, so it outlives the controller that holds its
    // address.
    controller.SetFileChooser(&counting);
    controller.OnCommand(IDC_LOAD_HEX);
    EXPECT_EQ(counting.shown, 0);
    EXPECT_EQ(window.view.LastLine(), TEXT_HEX_LOAD_FAILED);
    EXPECT_EQ(controller.Link().HexSource().Firmware(), before);
    // The answer and the cancel together bring the link out of the run. The same click that was
    // refused above must now show the dialog, once, and load the file.
    controller.OnPostedMessage(WM_LINK_RESPONSE, CMD_PROGRAM, 0);
    controller.Link().CancelRequest();
    controller.OnCommand(IDC_LOAD_HEX);
    EXPECT_EQ(counting.shown, 1);
    EXPECT_EQ(counting.lastFilter, "Hex File (*.hex)|*.hex|");
    EXPECT_EQ(window.view.LastLine(), TEXT_HEX_LOADED);
    controller.SetFileChooser(nullptr);
}
