// The updater window, offscreen, driven as an operator would; the engine talks to the simulator
// on 127.0.0.1 or to a scripted socket layer.

#include "core/image/hex_source.h"
#include "core/session/target_lock.h"
#include "engine_fakes.h"
#include "frame_helpers.h"
#include "link_fakes.h"
#include "loader_link_access.h"
#include "message_box_fake.h"
#include "qt_wait.h"
#include "sim/sim_server.h"
#include "sim_fixtures.h"
#include "tarvel_version.h"
#include "test_files.h"
#include "ui/about_box.h"
#include "ui/controls.h"
#include "ui/updater_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <tuple>

#include <sys/wait.h>

using namespace tarvel;

namespace {

using Bytes = std::vector<uint8_t>;

// A shown updater window whose serial path leads nowhere and whose HID layer is a fake. Tests act
// on its controls by id, then check the log text, the button states and the message boxes. The
// member order matters: hid and monitor come before dialog, so they are built before it and
// destroyed after it, and the pointers its HID link receives stay valid for the dialog's whole
// life.
class CWindow {
public:
    CWindow() {
        // Never a real serial port or HID device.
        dialog.Link().SerialLink().SetDevicePath(NO_SUCH_SERIAL_PORT);
        dialog.Link().HidLink().SetBackend(&hid, &monitor);
        dialog.Create();
        dialog.show();
    }
    // Gives nullptr when the id is absent or the control is of another type. The callers
    // dereference the result directly, so a wrong id or type crashes the test instead of failing a
    // check.
    template <typename T> T* Item(int id) { return dynamic_cast<T*>(dialog.GetDlgItem(id)); }
    // QAbstractButton covers push buttons and check boxes alike. Qt ignores a mouse click on a
    // disabled widget, so a test that needs a handler regardless of its button's state calls the
    // dialog's On... method instead.
    void Click(int id) { QTest::mouseClick(Item<QAbstractButton>(id), Qt::LeftButton); }
    bool Enabled(int id) { return dialog.IsDlgItemEnabled(id); }
    std::string Log() { return dialog.LogText(); }
    // Ticks Ethernet and types the address and port, as an operator does.
    void UseUdp(const char* a, const char* b, const char* c, const char* d, uint16_t port) {
        // The tick comes first because it enables the two fields, and because selecting the link
        // can write the stored port back over the text in the port field.
        Click(IDC_ETHERNET_ENABLE);
        auto* ip = Item<CIpAddressCtrl>(IDC_IP_ADDRESS);
        const char* octets[] = {a, b, c, d};
        for (int k = 0; k < 4; ++k)
            ip->SetOctetText(k, QString::fromLatin1(octets[k]));
        Item<QLineEdit>(IDC_UDP_PORT)->setText(QString::number(port));
    }
    // Needs a connected window, since Load Hex is disabled before that and the click would do
    // nothing. The chooser is kept as a member because the controller is given a bare pointer to
    // it. A second call destroys the first chooser and sets the new pointer before anything is
    // clicked.
    void LoadFile(const std::string& path) {
        chooser = std::make_unique<CFixedPathChooser>(path);
        dialog.Controller().SetFileChooser(chooser.get());
        Click(IDC_LOAD_HEX);
    }
    CFakeHidApi hid;
    CFakeDeviceMonitor monitor;
    CUpdaterDlg dialog;
    std::unique_ptr<CFixedPathChooser> chooser;
};

// Intel HEX text of consecutive 16-byte records. The counter v runs on across records and
// DataRecord keeps the low byte of v * 7, so record 1 starts at v = 16 with 0x70. The 16-bit
// offset limits it to 4096 records; the 3000 used below end at 0xBB7F.
std::string Firmware(int records) {
    std::string text = ":020000041D00DD\n";
    int v = 0;
    for (int k = 0; k < records; ++k)
        text += DataRecord(static_cast<uint16_t>(16 * k), 16, [&] { return v++ * 7; }) + "\n";
    return text + ":00000001FF\n";
}

} // namespace

TEST(Window, OpensWithTheDefaults) {
    CWindow w;
    EXPECT_EQ(w.dialog.windowTitle().toStdString(), "Tarvel FW Update V1.1");
    // Size and position are compared through the dialog's own unit conversion rather than as fixed
    // pixel counts.
    EXPECT_EQ(w.dialog.size(), QSize(w.dialog.Units().X(210), w.dialog.Units().Y(328)));
    EXPECT_EQ(w.Log(), "");
    // SAVED_BUTTONS is the set of buttons whose states are saved and restored together. Before a
    // connect, Connect is the one that is enabled.
    for (int id : SAVED_BUTTONS)
        EXPECT_EQ(w.Enabled(id), id == IDC_CONNECT) << id;
    EXPECT_EQ(w.dialog.SelectedLink(), LINK_SERIAL);
    EXPECT_FALSE(w.Item<QCheckBox>(IDC_ETHERNET_ENABLE)->isChecked());
    EXPECT_TRUE(w.Item<QCheckBox>(IDC_SERIAL_ENABLE)->isChecked());
    EXPECT_FALSE(w.Enabled(IDC_IP_ADDRESS));
    EXPECT_FALSE(w.Enabled(IDC_UDP_PORT));
    // The first octet sits in the top byte of the number, here 0xC0.
    EXPECT_EQ(w.Item<CIpAddressCtrl>(IDC_IP_ADDRESS)->Address(), 0xC0A8010Bu);
    EXPECT_EQ(w.Item<QLineEdit>(IDC_UDP_PORT)->text().toStdString(), "6234");
    auto* ports = w.Item<QComboBox>(IDC_COM_PORT);
    ASSERT_EQ(ports->count(), 9);
    EXPECT_EQ(ports->itemText(0).toStdString(), "COM1");
    EXPECT_EQ(ports->itemText(8).toStdString(), "COM9");
    EXPECT_EQ(ports->currentIndex(), 0);
    auto* bauds = w.Item<QComboBox>(IDC_BAUD_RATE);
    ASSERT_EQ(bauds->count(), 5);
    EXPECT_EQ(bauds->itemText(0).toStdString(), "9600");
    EXPECT_EQ(bauds->currentText().toStdString(), "115200");
    // The serial and USB settings and the single operations exist but are never shown.
    for (int id : {IDC_PROGRAM, IDC_VERIFY, IDC_ERASE, IDC_COM_PORT, IDC_BAUD_RATE, IDC_VID,
                   IDC_PID, IDC_SERIAL_ENABLE, IDC_USB_ENABLE})
        EXPECT_FALSE(w.dialog.GetDlgItem(id)->isVisible()) << id;
    for (int id : {IDC_LOAD_HEX, IDC_CONNECT, IDC_ERASE_PROGRAM_VERIFY, IDC_RUN_APP,
                   IDC_BOOTLOADER_VERSION, IDC_LOG, IDC_PROGRESS, IDC_IP_ADDRESS, IDC_UDP_PORT})
        EXPECT_TRUE(w.dialog.GetDlgItem(id)->isVisible()) << id;
    QRect connect = w.dialog.GetDlgItem(IDC_CONNECT)->geometry();
    EXPECT_EQ(connect.x(), w.dialog.Units().X(75));
    EXPECT_EQ(connect.y(), w.dialog.Units().Y(106));
}

// Follows the one global slot that holds the button states through two saves and a restore.
TEST(Window, ButtonStatesSaveAndRestore) {
    CWindow w;
    // The slot is a global shared by all windows of the process, so a value left by an earlier
    // test has to be cleared before "nothing saved yet" holds.
    g_savedButtonStates = 0;
    w.dialog.RestoreButtonStates(); // nothing saved yet: all eight off, Connect too
    for (int id : SAVED_BUTTONS)
        EXPECT_FALSE(w.Enabled(id)) << id;
    w.dialog.EnableOperationButtons(true);
    // EnableOperationButtons leaves Connect alone in both directions: it stays off here, and stays
    // on after the call with false below. That is why Connect is switched by hand.
    EXPECT_FALSE(w.Enabled(IDC_CONNECT));
    w.dialog.SaveButtonStates();
    w.dialog.EnableDlgItem(IDC_CONNECT, true);
    w.dialog.EnableOperationButtons(false);
    EXPECT_TRUE(w.Enabled(IDC_CONNECT));
    w.dialog.SaveButtonStates(); // a single slot: this save wins
    // Puts the buttons in a state unlike either save, so the restore has to switch buttons off to
    // pass.
    w.dialog.EnableOperationButtons(true);
    w.dialog.RestoreButtonStates();
    for (int id : SAVED_BUTTONS)
        EXPECT_EQ(w.Enabled(id), id == IDC_CONNECT) << id;
    // Connect was the one button enabled at the last save, so its bit alone is set.
    EXPECT_EQ(g_savedButtonStates, 0x20);
}

TEST(Window, LogLinesAndCaret) {
    CWindow w;
    w.dialog.AppendLog("");
    // AppendLog ends each text with "\r\n", even an empty one, and passes a line feed inside the
    // text through unchanged.
    EXPECT_EQ(w.Log(), "\r\n");
    w.dialog.AppendLog("\nCommand issued to run application");
    EXPECT_EQ(w.Log(), "\r\n\nCommand issued to run application\r\n");
    auto* log = w.Item<CLogEdit>(IDC_LOG);
    EXPECT_EQ(log->Caret(), static_cast<int>(w.Log().size()));
    w.dialog.AppendLog(std::string(40000, 'x'));
    // The log now has 38 + 40002 = 40040 characters, but the caret stops at 32767, the largest
    // signed 16-bit value. For shorter logs it stands at the end of the text.
    EXPECT_EQ(log->Caret(), 32767);
    w.dialog.ClearLog();
    EXPECT_EQ(w.Log(), "");
}

TEST(Window, PortFieldReadBack) {
    CRecordingMessageBox boxes;
    CWindow w;
    w.UseUdp("127", "0", "0", "1", 1);
    // The rows depend on their order: a refused text must leave the value of the last accepted
    // row, so 42 carries through three refusals and 1 through the last two. Leading blanks are
    // skipped and reading stops at the first character that is no digit, which makes "12ab" 12.
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
        const char* refusal; // the message box, "" when none
    } cases[] = {
        {"12ab", true, 12, ""},
        {"  42", true, 42, ""},
        // A number that is no UDP port is refused, never cut to its low 16 bits (70000 would
        // reach port 4464); the port keeps its value as for a text without a number.
        {"70000", false, 42, "Please enter an integer between 1 and 65535."},
        {"-1", false, 42, "Please enter an integer between 1 and 65535."},
        {"0", false, 42, "Please enter an integer between 1 and 65535."},
        {"65535", true, 65535, ""},
        {"1", true, 1, ""},
        {"abc", false, 1, "Please enter a positive integer."},
        {"", false, 1, "Please enter a positive integer."},
    };
    for (const auto& c : cases) {
        boxes.boxes.clear();
        w.Item<QLineEdit>(IDC_UDP_PORT)->setText(QString::fromLatin1(c.text));
        EXPECT_EQ(w.dialog.ReadBack(), c.ok) << c.text;
        EXPECT_EQ(w.dialog.UdpPort(), c.value) << c.text;
        // An accepted text must raise no box at all, and a refused one exactly one. The list is
        // cleared for each row so that the count belongs to that row.
        ASSERT_EQ(boxes.boxes.size(), *c.refusal ? 1u : 0u) << c.text;
        if (!*c.refusal)
            continue;
        EXPECT_EQ(boxes.boxes[0].text, c.refusal);
        EXPECT_EQ(boxes.boxes[0].caption, ApplicationName());
        EXPECT_EQ(boxes.boxes[0].type, unsigned{BOX_OK | BOX_ICONWARNING});
    }
    // The table left 1 as the stored port. Storing 42 first makes the 42 seen at the end proof
    // that the field was rewritten from the stored value.
    w.Item<QLineEdit>(IDC_UDP_PORT)->setText(QStringLiteral("42"));
    EXPECT_TRUE(w.dialog.ReadBack());
    // The link selection goes on and writes the last good value back into the field.
    w.Item<QLineEdit>(IDC_UDP_PORT)->setText(QStringLiteral("abc"));
    // Ethernet is already ticked by UseUdp, yet the click still runs the link selection.
    w.Click(IDC_ETHERNET_ENABLE);
    EXPECT_EQ(w.Item<QLineEdit>(IDC_UDP_PORT)->text().toStdString(), "42");
}

// A plain check box would clear itself on the second click. Here the three boxes act as a choice
// of one, so the handler has to set the tick again and enable just the fields of the chosen link.
TEST(Window, LinkSelectionIsOneOfThree) {
    CWindow w;
    for (int round = 0; round < 2; ++round) { // a second click on the ticked box keeps it ticked
        w.Click(IDC_ETHERNET_ENABLE);
        EXPECT_EQ(w.dialog.SelectedLink(), LINK_UDP);
        EXPECT_TRUE(w.Item<QCheckBox>(IDC_ETHERNET_ENABLE)->isChecked());
        EXPECT_FALSE(w.Item<QCheckBox>(IDC_SERIAL_ENABLE)->isChecked());
        for (int id : {IDC_IP_ADDRESS, IDC_UDP_PORT})
            EXPECT_TRUE(w.Enabled(id));
        for (int id : {IDC_BAUD_RATE, IDC_COM_PORT, IDC_VID, IDC_PID})
            EXPECT_FALSE(w.Enabled(id));
    }
    // Called directly because the USB check box is never shown and cannot be clicked.
    w.dialog.OnUsbEnable();
    EXPECT_EQ(w.dialog.SelectedLink(), LINK_USB);
    EXPECT_TRUE(w.Enabled(IDC_VID));
    EXPECT_FALSE(w.Enabled(IDC_IP_ADDRESS));
}

TEST(Window, ExitAsksFirst) {
    CRecordingMessageBox boxes;
    CWindow w;
    boxes.answer = ANSWER_NO;
    QTest::keyClick(&w.dialog, Qt::Key_Escape);
    EXPECT_TRUE(w.dialog.isVisible());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Confirm Exit?");
    EXPECT_EQ(boxes.boxes[0].caption, "Exit");
    EXPECT_EQ(boxes.boxes[0].type, unsigned{BOX_YESNO | BOX_ICONQUESTION});
    // The question belongs to the updater window, unlike the box for a missing USB device, which
    // has no owner.
    EXPECT_EQ(boxes.boxes[0].owner, static_cast<void*>(&w.dialog));
    boxes.answer = ANSWER_YES;
    w.dialog.close();
    EXPECT_FALSE(w.dialog.isVisible());
    // Closing ends the dialog with Cancel. The Yes given to the question permits the close but is
    // not the dialog's result.
    EXPECT_EQ(w.dialog.result(), ANSWER_CANCEL);
}

TEST(Window, EnterInATextFieldAsksBeforeClosing) {
    // Enter off a push button never ends the window (and a flash under way) unasked.
    CRecordingMessageBox boxes;
    CWindow w;
    // Ethernet has to be ticked first: the port field is disabled until then, and a disabled
    // widget cannot take the keyboard focus.
    w.Click(IDC_ETHERNET_ENABLE);
    auto* port = w.Item<QLineEdit>(IDC_UDP_PORT);
    port->setFocus();
    port->setText(QStringLiteral("6234"));
    boxes.answer = ANSWER_NO;
    QTest::keyClick(port, Qt::Key_Return);
    EXPECT_TRUE(w.dialog.isVisible());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Confirm Exit?");
    boxes.answer = ANSWER_YES;
    QTest::keyClick(port, Qt::Key_Return);
    EXPECT_FALSE(w.dialog.isVisible());
    // The list was not cleared in between, so two entries mean one question for each Return key.
    EXPECT_EQ(boxes.boxes.size(), 2u);
}

TEST(Window, VersionLineAndRewrittenIds) {
    CRecordingMessageBox boxes;
    CWindow w;
    // The low byte is the major number and is read as signed, so 0x81 is 129 - 256 = -127. The
    // high byte gives the minor number 0.
    w.dialog.OnLinkResponse(CMD_GET_VERSION, 0x0081); // bytes 81 00
    EXPECT_EQ(w.Log(), "Tarvel connected\r\nBootloader Firmware Version: -127.0\r\n");
    EXPECT_EQ(w.dialog.DeviceConnected(), true);
    EXPECT_EQ(w.dialog.GetDlgItemText(IDC_CONNECT), "Disconnect");

    // A second window is needed because the first now counts as connected, and Connect on a
    // connected window disconnects.
    CWindow fresh;
    // Ids are read as hexadecimal with or without a 0x prefix and written back in capitals without
    // leading zeros. Text that is no hexadecimal number leaves 0x4D8 and 0x3C in place, which are
    // both the defaults and the ids of the row before.
    struct Case {
        const char *vid, *pid, *vidAfter, *pidAfter;
    } cases[] = {{"0x4D8", "0x03C", "0x4D8", "0x3C"},
                 {"4d8", "3c", "0x4D8", "0x3C"},
                 {"zz", "", "0x4D8", "0x3C"},
                 {"0X1234", "abcd", "0x1234", "0xABCD"}};
    for (const auto& c : cases) {
        fresh.Item<QLineEdit>(IDC_VID)->setText(QString::fromLatin1(c.vid));
        fresh.Item<QLineEdit>(IDC_PID)->setText(QString::fromLatin1(c.pid));
        fresh.dialog.OnConnect(); // the serial link does not open here; the ids are rewritten first
        EXPECT_EQ(fresh.dialog.GetDlgItemText(IDC_VID), c.vidAfter);
        EXPECT_EQ(fresh.dialog.GetDlgItemText(IDC_PID), c.pidAfter);
    }
    EXPECT_EQ(boxes.boxes.back().text, "Not able to open com port!");
    EXPECT_FALSE(fresh.dialog.Link().IsWorkerRunning());
    EXPECT_EQ(fresh.Log(), ""); // the window adds nothing to the link's own message
}

TEST(Window, DefaultAddressGoesOutInNetworkOrder) {
    // Through the scripted socket layer: nothing is sent anywhere.
    CTestClock clock;
    // The clock and the socket are declared before the window, so they outlive the link that is
    // given a pointer to the socket.
    CScriptedSocket socket(clock, Endpoint("127.0.0.1", 6234)); // answers nothing here
    CWindow w;
    w.dialog.Link().UdpLink().SetSocketApi(&socket);
    w.Click(IDC_ETHERNET_ENABLE);
    w.Click(IDC_CONNECT);
    // The request is sent by the link's worker and not by the click itself, so the test has to
    // wait for it.
    ASSERT_TRUE(WaitFor([&] { return !socket.SentFrames().empty(); }, 5000));
    // With the worker stopped, no further frame is added before the list is copied.
    w.dialog.Link().StopWorker();
    auto sent = socket.SentFrames();
    const Ipv4Endpoint& to = sent[0].to;
    uint8_t address[4];
    Ipv4Octets(to.address, address);
    EXPECT_EQ(Bytes(address, address + 4), Bytes({0xC0, 0xA8, 0x01, 0x0B}));
    EXPECT_EQ(to.port, 6234);
    EXPECT_EQ(sent[0].bytes, Bytes({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
}

// One board, one holder: the window takes this host's lock on the device at Connect, as every
// flasher does. A board another holds is refused in a box, nothing sent; a board the window has
// is refused to a tarvel-flash, until the window disconnects.
TEST(Window, ConnectHoldsTheBoardAgainstEveryOtherFlasher) {
    SimOnLoopback sim;
    CWindow w;
    w.UseUdp("127", "0", "0", "1", sim.server.Port());
    const std::string identity = "udp:127.0.0.1:" + std::to_string(sim.server.Port());
    {
        CRecordingMessageBox boxes;
        CTargetLock other;
        std::string error;
        ASSERT_TRUE(other.Acquire(identity, error)) << error;
        w.Click(IDC_CONNECT);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text,
                  "This device is open already in this process; close it there first");
        EXPECT_EQ(w.Log(), "");
        EXPECT_FALSE(w.dialog.Link().IsLinkOpen(LINK_UDP));
        EXPECT_EQ(sim.server.Datagrams(), 0u);
    }
    w.Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return w.dialog.DeviceConnected(); }));
    auto versionFromTheCommandLine = [&] {
        std::string command =
            std::string(TARVEL_FLASH_PATH) + " version -q --udp " + identity.substr(4) + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char piece[512];
        while (pipe && std::fgets(piece, sizeof piece, pipe))
            out += piece;
        int status = pipe ? pclose(pipe) : -1;
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    auto [status, out] = versionFromTheCommandLine();
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("is using this device"), std::string::npos) << out;
    w.Click(IDC_CONNECT); // Disconnect: the board is free again
    std::tie(status, out) = versionFromTheCommandLine();
    EXPECT_EQ(status, 0) << out;
}

// Walks one window through connect, load, erase, flash, run and disconnect. The steps build on
// each other's log text and button states, and the simulator's counters at the end check the whole
// sequence.
TEST(Window, ChainAgainstTheSimulator) {
    SimOnLoopback sim({}, {1, 2, 0});
    CTempFile file(Firmware(300));
    CWindow w;
    w.UseUdp("127", "0", "0", "1", sim.server.Port());
    w.Click(IDC_CONNECT);
    // Opening the link is not yet a connection: the prompt appears while the button still reads
    // Connect, and the state changes when the version answer arrives.
    EXPECT_EQ(w.Log(), "Please reset device and invoke bootloader\r\n");
    EXPECT_TRUE(w.Enabled(IDC_CONNECT));
    EXPECT_EQ(w.dialog.GetDlgItemText(IDC_CONNECT), "Connect");
    ASSERT_TRUE(WaitFor([&] { return w.dialog.DeviceConnected(); }));
    const std::string connected = "Tarvel connected\r\nBootloader Firmware Version: 1.2\r\n";
    // The comparison covers the whole log, so the prompt must have been cleared by the first
    // version answer.
    EXPECT_EQ(w.Log(), connected);
    EXPECT_EQ(w.dialog.GetDlgItemText(IDC_CONNECT), "Disconnect");
    // Checks both sides: the listed buttons must be enabled and the rest of SAVED_BUTTONS
    // disabled.
    auto onlyEnabled = [&](std::initializer_list<int> ids) {
        for (int id : SAVED_BUTTONS)
            EXPECT_EQ(w.Enabled(id), std::find(ids.begin(), ids.end(), id) != ids.end()) << id;
    };
    onlyEnabled({IDC_LOAD_HEX, IDC_ERASE, IDC_CONNECT, IDC_BOOTLOADER_VERSION});

    w.LoadFile(file.Path());
    EXPECT_TRUE(w.Enabled(IDC_ERASE_PROGRAM_VERIFY));
    EXPECT_TRUE(w.Enabled(IDC_PROGRAM));
    // A second version answer logs only its line and leaves Program and the chain disabled.
    w.Click(IDC_BOOTLOADER_VERSION);
    // The first version line starts at position 18, after "Tarvel connected\r\n". A last match
    // beyond 40 can therefore only be the second answer.
    ASSERT_TRUE(
        WaitFor([&] { return w.Log().rfind("Bootloader Firmware Version: 1.2\r\n") > 40; }));
    onlyEnabled({IDC_LOAD_HEX, IDC_ERASE, IDC_CONNECT, IDC_BOOTLOADER_VERSION});
    // An erase outside the chain brings back the states saved at its click and sends nothing more.
    w.dialog.OnErase();
    EXPECT_FALSE(w.Enabled(IDC_ERASE));
    // The line is 14 characters long, so this holds once it ends the log. While it is missing,
    // npos + 14 wraps round to 13, which is less than the log's length, and the wait goes on.
    ASSERT_TRUE(WaitFor([&] { return w.Log().rfind("Flash Erased\r\n") + 14 == w.Log().size(); }));
    onlyEnabled({IDC_LOAD_HEX, IDC_ERASE, IDC_CONNECT, IDC_BOOTLOADER_VERSION});

    // The second version answer disabled the chain, so the file has to be loaded again. The log
    // size is taken after the load to keep its line out of the comparison below.
    w.LoadFile(file.Path());
    size_t before = w.Log().size();
    w.Click(IDC_ERASE_PROGRAM_VERIFY);
    EXPECT_TRUE(w.dialog.ChainRunning());
    EXPECT_FALSE(w.Enabled(IDC_ERASE_PROGRAM_VERIFY));
    ASSERT_TRUE(WaitFor([&] { return w.Log().find("Verification") != std::string::npos; }));
    EXPECT_EQ(w.Log().substr(before),
              "Flash Erased\r\nProgramming completed\r\nVerification successfull\r\n");
    EXPECT_FALSE(w.dialog.ChainRunning());
    // After a complete chain all the saved buttons are enabled, Run Application among them.
    for (int id : SAVED_BUTTONS)
        EXPECT_TRUE(w.Enabled(id)) << id;

    // Optional: with the variable set, a picture of the finished flash is saved to that path. The
    // timer is shortened to 1 ms so that the progress bar is updated within the short wait.
    if (const char* path = std::getenv("TARVEL_SCREENSHOT")) {
        w.dialog.SetTimer(PROGRESS_TIMER_ID, 1);
        QTest::qWait(20); // one progress update
        QCoreApplication::processEvents();
        w.dialog.grab().save(QString::fromLocal8Bit(path));
    }

    // Run Application: a line break before its text, no button changes, no notification.
    w.Click(IDC_RUN_APP);
    // 38 characters are the "\r\n" of an empty log line, a line feed, 33 characters of text and
    // the closing "\r\n".
    EXPECT_EQ(w.Log().substr(w.Log().size() - 38), "\r\n\nCommand issued to run application\r\n");
    for (int id : SAVED_BUTTONS)
        EXPECT_TRUE(w.Enabled(id)) << id;
    // Waits until the run request is no longer pending, so that the disconnect below cannot cut it
    // off.
    ASSERT_TRUE(WaitFor([&] { return !w.dialog.Link().IsRequestPending(); }, 2000));

    // A load that fails leaves no file: the chain is disabled and, asked anyway, never erases
    // (the simulator counts two erases in all, below).
    w.LoadFile("/nonexistent/firmware.hex");
    EXPECT_FALSE(w.Enabled(IDC_ERASE_PROGRAM_VERIFY));
    EXPECT_FALSE(w.Enabled(IDC_PROGRAM));
    w.dialog.OnEraseProgramVerify();
    EXPECT_FALSE(w.dialog.ChainRunning());
    // Gives a wrongly started erase time to reach the simulator, where the counter below would
    // show it.
    QTest::qWait(300);

    w.Click(IDC_CONNECT);
    EXPECT_EQ(w.Log().substr(w.Log().size() - 21), "Device disconnected\r\n");
    EXPECT_EQ(w.dialog.GetDlgItemText(IDC_CONNECT), "Connect");
    EXPECT_FALSE(w.dialog.Link().IsWorkerRunning());
    onlyEnabled({IDC_CONNECT});
    // The server is stopped before its device is read, because its own thread works on that
    // device.
    sim.server.Stop();
    // One erase came from OnErase and one from the chain; the chain asked for without a file added
    // none.
    EXPECT_EQ(sim.server.Device().Counters().erases, 2u);
    EXPECT_EQ(sim.server.Device().Counters().runApplication, 1u);
    EXPECT_TRUE(sim.server.Device().Flash() == ImageOf(file.Path()));
}

// Every format the loader takes that carries its own addresses flashes the simulator; a file that
// is refused (no data for the flash window, a raw binary) erases nothing and leaves nothing
// loaded, and a good file after it flashes.
TEST(Window, FlashesSRecordAndElfFilesAndRefusesFilesWithoutData) {
    // Runs good and refused files in turn through one connected window, so each row also checks
    // that the row before left nothing behind.
    SimOnLoopback sim({}, {1, 2, 0});
    CTempFile noData(":00000001FF\n");
    // The length is given because the data starts with a zero byte, which would otherwise end the
    // string at once. The file still gets the suffix .hex, so the expected refusal rests on the
    // content and not on the name.
    CTempFile binary(std::string("\x00\x01\x02\x03", 4));
    const std::string data = TEST_DATA_DIR;
    CRecordingMessageBox boxes;
    CWindow w;
    w.UseUdp("127", "0", "0", "1", sim.server.Port());
    w.Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return w.dialog.DeviceConnected(); }));
    struct Case {
        std::string file;
        const char* refusal; // in the box; nullptr: it flashes
        std::string image;   // the Intel HEX file of the same image
    } cases[] = {
        {noData.Path(), "no data for the flash window 0x9D000000..0x9D4FFFFF", ""},
        {data + "/ramp32.srec", nullptr, data + "/ramp32.hex"},
        {binary.Path(), "a raw binary has no addresses of its own", ""},
        {data + "/elf/tarvel_app.elf", nullptr, data + "/elf/tarvel_app.hex"},
    };
    uint32_t erases = 0;
    std::string lastImage;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        boxes.boxes.clear();
        w.LoadFile(c.file);
        size_t before = w.Log().size();
        w.dialog.OnEraseProgramVerify(); // asked even where the button is disabled
        if (c.refusal) {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_NE(boxes.boxes[0].text.find(c.refusal), std::string::npos)
                << boxes.boxes[0].text;
            EXPECT_FALSE(w.Enabled(IDC_ERASE_PROGRAM_VERIFY));
            EXPECT_FALSE(w.dialog.ChainRunning());
            // The failure line is 25 characters long and was logged just before the size was
            // taken. Comparing up to the end of the log also shows that asking for the chain added
            // nothing.
            EXPECT_EQ(w.Log().substr(before - 25), "Hex file loading failed\r\n");
            continue;
        }
        EXPECT_TRUE(boxes.boxes.empty());
        // The search starts at before, since the lines of earlier rows are still in the log.
        ASSERT_TRUE(
            WaitFor([&] { return w.Log().find("Verification", before) != std::string::npos; }));
        EXPECT_EQ(w.Log().substr(before),
                  "Flash Erased\r\nProgramming completed\r\nVerification successfull\r\n");
        ++erases;
        // Each flash replaces the one before, so the device can be compared with the last flashed
        // image only.
        lastImage = c.image;
    }
    w.Click(IDC_CONNECT);
    sim.server.Stop(); // the device's flash is read once its thread is done
    EXPECT_EQ(sim.server.Device().Counters().erases, erases);
    EXPECT_TRUE(sim.server.Device().Flash() == ImageOf(lastImage));
}

TEST(Window, UnansweredConnect) {
    // The simulator receives the requests but drops every one, so no version answer ever comes.
    SimOnLoopback deaf({.dropRequest = 1.0});
    CWindow w;
    w.UseUdp("127", "0", "0", "1", deaf.server.Port());
    w.Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return w.Log().find("No Response") != std::string::npos; }));
    EXPECT_EQ(w.Log(), "Please reset device and invoke bootloader\r\n"
                       "No Response from the device. Operation failed\r\n");
    // The version request is sent 30 times before the link gives up. The server counts datagrams
    // even when it drops them.
    EXPECT_EQ(deaf.server.Datagrams(), 30u);
    for (int id : SAVED_BUTTONS)
        EXPECT_EQ(w.Enabled(id), id == IDC_CONNECT) << id;
    EXPECT_EQ(w.dialog.GetDlgItemText(IDC_CONNECT), "Connect");
}

TEST(Window, ProgressBarFillsWithTheLastRecordOfALongFile) {
    // 70,000 lines: more than the bar's 16-bit range, so range and position are scaled together.
    // Two base records and 69,998 one-byte data records, one after the other in the window.
    std::string text = ":020000041D00DD\n";
    // At k = 0x10000 the 16-bit offset wraps to 0, so a second base record moves the address up by
    // 64 KiB and the data stays contiguous. There is no end record: 69,998 + 2 lines give exactly
    // 70,000.
    for (int k = 0; k < 69998; ++k) {
        if (k == 0x10000)
            text += ":020000041D01DC\n";
        text += DataRecord(static_cast<uint16_t>(k), 1, [] { return 0x5A; }) + "\n";
    }
    CTempFile file(text);
    CWindow w;
    CFixedPathChooser chooser(file.Path());
    w.dialog.Controller().SetFileChooser(&chooser);
    w.dialog.OnLoadHexFile(); // the button is disabled before a connect; the handler is not
    EXPECT_EQ(w.Log(), "Hex file loaded successfully\r\n");
    CLoaderLink& link = w.dialog.Link();
    ASSERT_TRUE(link.SendCommand(CMD_PROGRAM, 3, 500)); // no link: nothing is sent
    // Lets time pass to show that the bar stays at its initial range of 100 while no timer runs,
    // although a request is under way.
    QTest::qWait(400);
    auto* bar = w.Item<QProgressBar>(IDC_PROGRESS);
    EXPECT_EQ(bar->maximum(), 100); // no timer before a connect
    w.dialog.SetTimer(PROGRESS_TIMER_ID, PROGRESS_TIMER_MS);
    ASSERT_TRUE(WaitFor([&] { return bar->maximum() == 0xFFFF; }, 2000));
    // Position 11 of 70,000 on the scale of 0xFFFF is 720885 / 70000, cut to 10.
    EXPECT_EQ(bar->value(), 11 * 0xFFFF / 70000); // the first batch of 11

    // Answer every batch by hand, as the worker would, up to the last record.
    Bytes answer = AnswerFrame({CMD_PROGRAM});
    // No worker is running, so the test hands in the answers itself. Each answer brings on the
    // next batch, and the loop ends when no request is left waiting.
    while (Access::AttemptsLeft(link) > 0) {
        Access::Answer(link, answer);
    }
    EXPECT_EQ(link.HexSource().RecordsRead(), 70000);
    // At the last record 70,000 * 0xFFFF no longer fits 32 bits, so a scaling that overflowed
    // would miss the full bar here.
    ASSERT_TRUE(WaitFor([&] { return bar->value() == 0xFFFF; }, 2000));
    EXPECT_EQ(bar->maximum(), 0xFFFF);
}

TEST(Window, DamagedFileIsRefusedWithItsFirstFaultyLine) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {":020000041D00DD\n\n:0400000001020304F3\n:00000001FF\n", "Line 3: checksum 0xF3 is wrong"},
        {":020000041D00DD\n  :0400000001020304F2\n:00000001FF\n",
         "Line 2: record hidden behind 2 leading blanks"},
        {":020000041D4F8E\n:10FFF800000102030405060708090A0B0C0D0E0F81\n",
         "Line 2: data 0x9D4FFFF8..0x9D500007 runs past the end of the program flash"},
        {":020000041D00DD\n:04000000010203", "Line 2: the file is truncated"},
    };
    CTempFile good(":020000041D00DD\n:0400000001020304F2\n:00000001FF\n");
    for (const auto& c : cases) {
        CTempFile damaged(c.text);
        // A new window for each row keeps its log down to the two load lines compared below.
        CWindow w;
        CRecordingMessageBox boxes;
        CFixedPathChooser goodChooser(good.Path()), damagedChooser(damaged.Path());
        CLoaderLink& link = w.dialog.Link();
        w.dialog.Controller().SetFileChooser(&goodChooser);
        w.dialog.OnLoadHexFile();
        w.dialog.Controller().SetFileChooser(&damagedChooser);
        w.dialog.OnLoadHexFile();
        EXPECT_EQ(w.Log(), "Hex file loaded successfully\r\nHex file loading failed\r\n");
        ASSERT_EQ(boxes.boxes.size(), 1u);
        const std::string& text = boxes.boxes[0].text;
        EXPECT_NE(text.find(damaged.Path()), std::string::npos) << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // Nothing can be built from it, and the good file loaded before is closed too.
        EXPECT_FALSE(link.SendCommand(CMD_PROGRAM, 3, 5000));
        EXPECT_FALSE(link.SendCommand(CMD_VERIFY, 3, 5000));
    }
}

// The handler returns true in each of these cases, so the empty log at the end is what shows that
// the events were ignored.
TEST(Window, DeviceChangeFiltering) {
    CWindow w;
    DeviceChangeData data{DEVICE_TYPE_INTERFACE, "/dev/hidraw0"};
    DeviceChangeData other{2, "/dev/hidraw0"};
    EXPECT_TRUE(w.dialog.OnDeviceChange(0x8004, nullptr));
    EXPECT_TRUE(w.dialog.OnDeviceChange(0x8004, &other));
    EXPECT_TRUE(w.dialog.OnDeviceChange(0x8000, &data)); // an arrival
    EXPECT_TRUE(w.dialog.OnDeviceChange(0x8004, &data)); // UDP/serial selected: never matches
    EXPECT_EQ(w.Log(), "");
}

TEST(Window, RemovingTheOpenUsbDeviceDisconnects) {
    CRecordingMessageBox boxes;
    CSimDevice bootloader;
    CWindow w;
    w.hid.devices.push_back({HidEntry("/dev/hidraw4", 0x4D8, 0x3C), true, &bootloader});
    w.dialog.OnUsbEnable();
    w.Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return w.dialog.DeviceConnected(); }));
    EXPECT_EQ(w.Log(), "Tarvel connected\r\nBootloader Firmware Version: 1.2\r\n");
    EXPECT_EQ(w.monitor.starts, 1);
    // Another device leaving, and any arrival, change nothing.
    w.monitor.Raise(DeviceChange::Removed, "/dev/hidraw5");
    w.monitor.Raise(DeviceChange::Arrived, "/dev/hidraw4");
    QTest::qWait(50);
    EXPECT_TRUE(w.dialog.DeviceConnected());
    // The open device leaving disconnects the window (paths compare without case).
    w.monitor.Raise(DeviceChange::Removed, "/DEV/HIDRAW4");
    ASSERT_TRUE(WaitFor([&] { return !w.dialog.DeviceConnected(); }, 2000));
    EXPECT_EQ(w.Log().substr(w.Log().size() - 21), "Device disconnected\r\n");
    EXPECT_EQ(w.dialog.GetDlgItemText(IDC_CONNECT), "Connect");
    EXPECT_FALSE(w.dialog.Link().IsLinkOpen(LINK_USB));
    EXPECT_FALSE(w.monitor.Running());
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(Window, AUsbDeviceUnpluggedWhileFlashingDisconnectsAndComesBack) {
    CRecordingMessageBox boxes;
    CSimDevice bootloader;
    CTempFile file(Firmware(3000));
    CWindow w;
    w.hid.devices.push_back({HidEntry("/dev/hidraw4", 0x4D8, 0x3C), true, &bootloader});
    w.dialog.OnUsbEnable();
    w.Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return w.dialog.DeviceConnected(); }));
    w.LoadFile(file.Path());
    w.Click(IDC_ERASE_PROGRAM_VERIFY);
    ASSERT_TRUE(WaitFor([&] {
        int32_t position = 0, range = 0;
        w.dialog.Link().GetProgress(position, range);
        return w.Log().find("Flash Erased") != std::string::npos && position > 11;
    }));
    // Pulled out mid-programming: reads and writes fail, then the removal notice comes.
    w.hid.Unplug();
    w.monitor.Raise(DeviceChange::Removed, "/dev/hidraw4");
    ASSERT_TRUE(WaitFor([&] { return !w.dialog.DeviceConnected(); }, 2000));
    EXPECT_EQ(w.Log().substr(w.Log().size() - 21), "Device disconnected\r\n");
    EXPECT_FALSE(w.dialog.Link().IsWorkerRunning());
    // Plugged in again: a new connect flashes the whole file.
    w.hid.gone = false;
    w.Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return w.dialog.DeviceConnected(); }));
    w.LoadFile(file.Path());
    size_t before = w.Log().size();
    w.Click(IDC_ERASE_PROGRAM_VERIFY);
    ASSERT_TRUE(
        WaitFor([&] { return w.Log().find("Verification", before) != std::string::npos; }, 60000));
    EXPECT_EQ(w.Log().substr(before),
              "Flash Erased\r\nProgramming completed\r\nVerification successfull\r\n");
    EXPECT_TRUE(bootloader.Flash() == ImageOf(file.Path()));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(Window, UsbDefaultsWithNoDevice) {
    CRecordingMessageBox boxes;
    CWindow w;
    w.dialog.OnUsbEnable();
    w.Click(IDC_CONNECT);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "USB Device with VID= 0x4D8 and PID= 0x3C is not found");
    // This box has no owner, unlike the ones the window raises itself.
    EXPECT_EQ(boxes.boxes[0].owner, nullptr);
    EXPECT_FALSE(w.dialog.Link().IsWorkerRunning());
    EXPECT_EQ(w.Log(), "");
}

TEST(Window, AboutBox) {
    CWindow w;
    CAboutBox about(&w.dialog);
    about.Create();
    EXPECT_EQ(about.windowTitle().toStdString(), "About Tarvel FW Update");
    // The version line comes from the build's one version.
    bool versionShown = false;
    for (auto* label : about.findChildren<QLabel*>())
        versionShown = versionShown || label->text() == "Tarvel FW Update Version " TARVEL_VERSION;
    EXPECT_TRUE(versionShown);
    // Pins the version: raising it means changing this line and the window title expected in
    // OpensWithTheDefaults.
    EXPECT_STREQ(TARVEL_VERSION, "1.1");
    // The button's control id is also the result the dialog ends with, as the last check shows.
    auto* ok = dynamic_cast<QPushButton*>(about.GetDlgItem(ANSWER_OK));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    about.show();
    ok->click();
    EXPECT_EQ(about.result(), ANSWER_OK);
}

int main(int argc, char** argv) {
    // Set only when the caller chose no platform, and before QApplication is constructed, because
    // that is when Qt picks its platform plugin.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Must exist before the first widget and outlive the last, so it stays in main while all the
    // tests run. It takes Qt's own options out of argv before GoogleTest reads the rest.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Standing below main makes no difference: GoogleTest registers tests during static
// initialisation, before main runs.
TEST(Window, EveryCaptionFitsItsControl) {
    // In the font each control is drawn with, with an average character to spare (a font a
    // little wider must fit too): a caption that does not fit is cut (a label wraps its second
    // word away, "UDP Port" shows "UDP").
    CWindow w;
    std::string cut;
    int measured = 0;
    // Only direct children are measured, so the inner widgets of a composite control are not taken
    // for captions.
    for (QWidget* widget : w.dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        QFontMetrics metrics(widget->font());
        int needed = 0;
        QString text;
        // Labels are compared with their contents rectangle, without frame and margins, and so
        // finish inside this branch. An empty label matches no later branch either and is skipped
        // uncounted.
        if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) {
            text = label->text();
            needed = metrics.horizontalAdvance(text) + metrics.averageCharWidth();
            if (needed > label->contentsRect().width())
                cut += " '" + text.toStdString() + "' (" + std::to_string(needed) + " > " +
                       std::to_string(label->contentsRect().width()) + " px)";
            ++measured;
            continue;
        }
        if (auto* box = qobject_cast<QCheckBox*>(widget)) {
            text = box->text();
            // The size hint already includes the tick box and the gap beside it, which the text
            // width alone would leave out.
            needed = box->sizeHint().width();
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            text = button->text();
            needed = metrics.horizontalAdvance(text) +
                     2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin);
        } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            text = group->title();
            needed = metrics.horizontalAdvance(text) + 16;
        } else {
            continue;
        }
        ++measured;
        // The spare character for check boxes, buttons and group boxes; labels had theirs added
        // above.
        needed += metrics.averageCharWidth();
        if (needed > widget->width())
            cut += " '" + text.toStdString() + "' (" + std::to_string(needed) + " > " +
                   std::to_string(widget->width()) + " px)";
    }
    // Guards against a search that finds few or no controls and would then pass without measuring
    // anything.
    EXPECT_GE(measured, 20);
    // Cut captions are collected first, so one failure names them all with their widths.
    EXPECT_EQ(cut, "") << "captions cut:" << cut;
}
