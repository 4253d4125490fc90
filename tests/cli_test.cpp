// The command line of tarvel-flash: targets on the command line and in a targets file.

#include "cli/board_plans.h"
#include "cli/list_output.h"
#include "cli/options.h"
#include "core/session/hints.h"
#include "core/session/target_word.h"
#include "core/transport/serial_port.h"
#include "link_fakes.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using namespace tarvel;

namespace {

// Outcome, options and error travel together, so a test can print the parser's reason when the
// outcome is not the one it expects.
struct Parsed {
    ParseOutcome outcome;
    CliOptions options;
    std::string error;
};

// Runs the real parser on words as a shell would pass them, with the program name at index 0. argv
// points into the strings of args, so it is filled once args has its final size; growing args
// afterwards would leave dangling pointers.
Parsed Parse(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"tarvel-flash"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    Parsed p;
    p.outcome = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options, p.error);
    return p;
}

// Reduces the targets to their names, in their order, so that one comparison checks the count, the
// order and the spelling.
std::vector<std::string> Names(const CliOptions& options) {
    std::vector<std::string> names;
    for (const auto& t : options.targets)
        names.push_back(t.Name());
    return names;
}

} // namespace

// Mixes the three kinds of link on both sides of the command, to show that the list keeps the
// order of the words and is not grouped by kind.
TEST(CommandLineOptions, TargetsInTheOrderGivenBeforeOrAfterTheCommand) {
    Parsed p = Parse({"--udp", "127.0.0.1:5001", "flash", "fw.hex", "--serial", "/dev/ttyUSB0",
                      "--usb", "--udp", "localhost:5002", "--serial", "COM3", "--baud", "57600",
                      "--jobs", "2", "--json"});
    ASSERT_EQ(p.outcome, ParseOutcome::Run) << p.error;
    EXPECT_EQ(p.options.command, CliCommand::Flash);
    EXPECT_EQ(p.options.file, "fw.hex");
    EXPECT_EQ(Names(p.options), (std::vector<std::string>{
                                    "udp:127.0.0.1:5001", "serial:/dev/ttyUSB0", "usb:04D8:003C",
                                    "udp:127.0.0.1:5002", "serial:/dev/ttyS2"}));
    // A device path in Windows' device namespace is a path too.
    // A COM port has one name however it is spelled: COMn in any case, or its device name.
    char com7[32], com30[32];
    // The index is one less than the COM number, so 6 asks for COM7 and 29 for COM30. The name
    // comes back as the system running the test spells it, which is why the expected text is
    // computed and not written out.
    SerialPortName(6, com7, sizeof com7);
    SerialPortName(29, com30, sizeof com30);
    const std::string shown7 = std::string(com7).rfind("\\\\.\\", 0) == 0 ? com7 + 4 : com7;
    const std::string shown30 = std::string(com30).rfind("\\\\.\\", 0) == 0 ? com30 + 4 : com30;
    for (const char* spelling : {"COM7", "com7", "\\\\.\\COM7", "\\\\.\\com7"}) {
        Parsed one = Parse({"version", "--serial", spelling});
        ASSERT_EQ(one.outcome, ParseOutcome::Run) << one.error;
        EXPECT_EQ(Names(one.options), std::vector<std::string>{"serial:" + shown7}) << spelling;
        EXPECT_EQ(one.options.targets[0].comPortIndex, 6);
    }
    // COM256 is the highest number accepted; COM257 is among the refused words in
    // DefaultsAndMisuse.
    for (const char* spelling : {"COM30", "\\\\.\\com30", "COM256"}) {
        Parsed past = Parse({"version", "--serial", spelling});
        ASSERT_EQ(past.outcome, ParseOutcome::Run) << past.error;
    }
    EXPECT_EQ(Names(Parse({"version", "--serial", "\\\\.\\com30"}).options),
              std::vector<std::string>{"serial:" + shown30});
    // --baud applies to every serial target.
    EXPECT_EQ(p.options.targets[1].baudIndex, 3);
    // Target 4 is the COM3 that --baud 57600 directly follows. Target 1 was given much earlier,
    // with other targets in between, and still has index 3, the one for 57600.
    EXPECT_EQ(p.options.targets[4].baudIndex, 3);
    EXPECT_EQ(p.options.jobs, 2);
    EXPECT_TRUE(p.options.json);
    // A target's arguments name it again.
    for (const auto& target : p.options.targets) {
        // Arguments returns just the target's own words, so a command and a program name go in
        // front to make a command line the parser accepts. Comparing both the name and the baud
        // index matters, as the name of a serial target does not show its rate.
        std::vector<std::string> again = target.Arguments();
        again.insert(again.begin(), "version");
        // The cast only fits the literal into argv's type. Writing through that pointer would be
        // undefined behaviour, so the parser must leave argv[0] as it is.
        std::vector<char*> argv{const_cast<char*>("tarvel-flash")};
        for (auto& a : again)
            argv.push_back(a.data());
        CliOptions reparsed;
        std::string error;
        ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), reparsed, error),
                  ParseOutcome::Run)
            << error;
        // Exactly one target: the words name one device, and the default address is not added
        // beside it.
        ASSERT_EQ(reparsed.targets.size(), 1u);
        EXPECT_EQ(reparsed.targets[0].Name(), target.Name());
        EXPECT_EQ(reparsed.targets[0].baudIndex, target.baudIndex);
    }
}

TEST(CommandLineOptions, DefaultsAndMisuse) {
    // Parsed only: nothing here opens a link, so nothing is ever sent to the default address.
    Parsed plain = Parse({"version"});
    ASSERT_EQ(plain.outcome, ParseOutcome::Run);
    EXPECT_EQ(Names(plain.options), std::vector<std::string>{"udp:192.168.1.11:6234"});
    Parsed usb = Parse({"--usb", "version"}); // the command is never taken for the ids
    ASSERT_EQ(usb.outcome, ParseOutcome::Run) << usb.error;
    EXPECT_EQ(Names(usb.options), std::vector<std::string>{"usb:04D8:003C"});
    Parsed ids = Parse({"version", "--usb", "0x1234:ab"});
    ASSERT_EQ(ids.outcome, ParseOutcome::Run) << ids.error;
    // Ids are read as hexadecimal with or without 0x, and the name pads them to four upper-case
    // digits, so ab is shown as 00AB.
    EXPECT_EQ(Names(ids.options), std::vector<std::string>{"usb:1234:00AB"});

    // Each row breaks one rule. COM numbers run from 1 to 256 without a leading zero, a UDP port
    // cannot be 0, 14400 is not an accepted rate, --baud may be given once, --jobs starts at 1,
    // and a command takes no extra word. The first row shows that an empty command line is misuse
    // too.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"flash"},
             {"--udp", "300.1.1.1", "version"},
             {"--udp", "127.0.0.1:0", "version"},
             {"version", "--udp"},
             {"--serial", "COM257", "version"},
             {"--serial", "COM0", "version"},
             {"--serial", "COM07", "version"},
             {"--serial", "/dev/x", "--baud", "14400", "version"},
             {"--serial", "/dev/x", "--baud", "9600", "--baud", "19200", "version"},
             {"--jobs", "0", "version"},
             {"--bogus", "version"},
             {"version", "extra"},
         }) {
        Parsed p = Parse(words);
        EXPECT_EQ(p.outcome, ParseOutcome::Usage);
        // A refusal has to carry a reason, and the reason has to fit on one line, for the empty
        // command line as well.
        EXPECT_FALSE(p.error.empty());
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
    }
}

// Reaches the same target syntax by three routes: a file read directly, a file named by --targets
// next to a target on the command line, and text put together with QuoteWord.
TEST(CommandLineOptions, TargetsFile) {
    struct Case {
        const char* name;
        // A std::string, since some rows hold NUL bytes and are built with an explicit length.
        // Made from the bare literal, the UTF-16 rows would end at their first NUL and never test
        // what they are named for.
        std::string text;
        std::vector<std::string> names; // empty: refused
        std::string error;              // the start of the refusal
    } cases[] = {
        {"targets, blanks and comments",
         "# bench A\n--udp 127.0.0.1:5001\n\n  --serial /dev/ttyUSB0 --baud 57600  # left\r\n"
         "--usb 04d8:003c\n--udp=127.0.0.2\n",
         {"udp:127.0.0.1:5001", "serial:/dev/ttyUSB0", "usb:04D8:003C", "udp:127.0.0.2:6234"},
         ""},
        {"quoted path with a space",
         "--serial '/dev/serial/by-id/usb-Tarvel Board'\n"
         "--serial \"/dev/a \\\"b\\\"\" # comment\n--serial /dev/c\\ d\n",
         {"serial:/dev/serial/by-id/usb-Tarvel Board", "serial:/dev/a \"b\"", "serial:/dev/c d"},
         ""},
        {"a byte-order mark before the first line",
         "\xEF\xBB\xBF--udp 127.0.0.1:5001\n",
         {"udp:127.0.0.1:5001"},
         ""},
        {"UTF-16, as Notepad saves it",
         std::string("\xFF\xFE-\0-\0u\0d\0p\0 \0"
                     "1\0.\0"
                     "2\0.\0"
                     "3\0.\0"
                     "4\0\n\0",
                     24),
         {},
         ":1: UTF-16 text, which Notepad can write: save it as UTF-8 or ANSI"},
        {"UTF-16 without its mark", std::string("-\0-\0u\0d\0p\0\n\0", 12), {}, ":1: UTF-16 text"},
        // A list that came out empty never falls back to the default address.
        {"empty file", "", {}, ": no targets in it"},
        {"comments and blanks only", "# none today\n\n   \n", {}, ": no targets in it"},
        {"two targets on a line", "--udp 127.0.0.1:1 --udp 127.0.0.1:2\n", {}, ":1: one target"},
        {"bad address", "\n\n--udp 1.2.3\n", {}, ":3: "},
        {"a bare address",
         "127.0.0.1:5001\n",
         {},
         ":1: '127.0.0.1:5001' is not an option: one target"},
        {"unknown words in their order",
         "--udp 127.0.0.1 first second\n",
         {},
         ":1: 'first' is not an option"},
        {"an option misspelt",
         "--upd 127.0.0.1\n",
         {},
         ":1: unknown option '--upd' (did you mean '--udp'?)"},
        {"the same target twice",
         "--udp 127.0.0.1:7\n# again\n--udp 127.0.0.1:7\n",
         {},
         ":3: udp:127.0.0.1:7 is given twice (also "},
        {"a NUL byte",
         std::string("--udp 127.0.0.1:7\n--serial /dev/tty\0USB0\n", 39),
         {},
         ":2: a NUL byte"},
        {"an open quote", "--serial '/dev/ttyUSB0\n", {}, ":1: a quote ' is not closed"},
        {"baud without serial", "--udp 127.0.0.1 --baud 9600\n", {}, ":1: --baud belongs"},
        {"bad baud", "--serial COM1 --baud 1\n", {}, ":1: "},
    };
    for (const auto& c : cases) {
        CTempFile file(c.text, ".targets");
        std::vector<DeviceTarget> targets;
        std::string error;
        bool ok = ReadTargetsFile(file.Path(), targets, error);
        // The error column decides which half of the loop applies: with text in it the file must
        // be refused, without it the file must be read and the names must match in full and in
        // order.
        if (!c.error.empty()) {
            EXPECT_FALSE(ok) << c.name;
            // Finding the text at position 0 means that the error starts with the file's path and
            // goes on with c.error. Blank and comment lines count towards the line number: the bad
            // address after two empty lines is reported at :3:, and so is the repeated target that
            // has a comment line before it.
            EXPECT_EQ(error.rfind(file.Path() + c.error, 0), 0u) << c.name << ": " << error;
            continue;
        }
        ASSERT_TRUE(ok) << c.name << ": " << error;
        std::vector<std::string> names;
        for (const auto& t : targets)
            names.push_back(t.Name());
        EXPECT_EQ(names, c.names) << c.name;
    }
    CTempFile two("--serial /dev/ttyUSB1 --baud 9600\n--serial /dev/ttyUSB2\n", ".targets");
    Parsed p = Parse({"flash", "fw.hex", "--udp", "127.0.0.1:9", "--targets", two.Path()});
    ASSERT_EQ(p.outcome, ParseOutcome::Run) << p.error;
    // The target from the command line comes first, then the two lines of the file, so indices 1
    // and 2 below are the file's lines. An assertion, because those indices are used next.
    ASSERT_EQ(p.options.targets.size(), 3u);
    EXPECT_EQ(p.options.targets[1].baudIndex, 0);
    // The 9600 on the file's first line stays with that line. The second line has no --baud and
    // gets index 4, not the 0 of its neighbour.
    EXPECT_EQ(p.options.targets[2].baudIndex, 4);
    // A path that does not exist and one that is a directory are both usage errors, with the
    // reason in parentheses after the same words as for an empty file. Neither may end in a run
    // against the default address.
    for (const char* path : {"/nonexistent/targets", "/tmp"}) {
        Parsed missing = Parse({"version", "--targets", path});
        EXPECT_EQ(missing.outcome, ParseOutcome::Usage);
        EXPECT_EQ(missing.error.rfind(std::string(path) + ": no targets in it (", 0), 0u)
            << missing.error;
    }
    // A line that the file writes back reads as the same target.
    DeviceTarget spaced;
    spaced.linkType = LINK_SERIAL;
    // The path has an apostrophe and spaces, so it comes back whole only if QuoteWord escapes
    // exactly what the line reader undoes. Unquoted, the apostrophe would open a quote and the
    // spaces would split the path.
    spaced.serialPath = "/dev/it's a port";
    std::string line;
    for (const auto& word : spaced.Arguments())
        line += QuoteWord(word) + " ";
    std::vector<DeviceTarget> again;
    std::string error;
    ASSERT_TRUE(ParseTargetsText(line, "again", again, error)) << error;
    EXPECT_EQ(again[0].Name(), spaced.Name());
}

TEST(CommandLineOptions, MisuseIsNamedWithTheNearestKnownWord) {
    struct Case {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"flsh", "fw.hex"}, "unknown command 'flsh' (did you mean 'flash'?)"},
        {{"--udp", "127.0.0.1", "bogus"},
         "unknown command 'bogus' (commands: info, list, version, erase, program, verify, flash, "
         "run, station, history, help)"},
        {{"version", "--upd", "127.0.0.1"}, "unknown option '--upd' (did you mean '--udp'?)"},
        {{"flash", "fw.hex", "--rounds=2", "--josn"},
         "unknown option '--josn' (did you mean '--json'?)"},
        {{"version", "--rounds", "3"}, "--rounds belongs to the flash and station commands"},
        {{"info", "fw.hex", "--udp", "127.0.0.1"}, "--udp belongs to a device command"},
        {{"list", "--targets", "t.txt"}, "--targets belongs to a device command"},
        {{"list", "--usb", "04D8:003C:A1"}, "list takes --usb VID:PID"},
        {{"version", "--baud", "9600"}, "--baud applies to the --serial targets"},
        {{"info", "fw.hex", "--jobs", "2"}, "--jobs belongs to a device command"},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.words);
        EXPECT_EQ(p.outcome, ParseOutcome::Usage) << c.error;
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
    }
    // Help as tools offer it: -?, /? and "help [COMMAND]" answer as --help does.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-?"}, {"/?"}, {"help"}, {"help", "flash"}, {"flash", "/?"}}) {
        testing::internal::CaptureStdout();
        Parsed p = Parse(words);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.outcome, ParseOutcome::Exit0) << words[0];
        EXPECT_NE(out.find(words.size() > 1 ? "Usage: tarvel-flash flash" : "Usage: tarvel-flash"),
                  std::string::npos)
            << out;
    }
    // A word an error quotes shows what the eye would miss.
    EXPECT_NE(Parse({"version", "--udp", "127.0.0.1\xC2\xA0"}).error.find("'127.0.0.1\\u00A0'"),
              std::string::npos);
    const std::pair<const char*, const char*> words[] = {
        {"plain", "plain"},
        {"tab\there", "tab\\x09here"},
        {"\xE2\x80\x8Bzero", "\\u200Bzero"},
        {"\xEF\xBB\xBFmark", "\\uFEFFmark"},
        {"Pr\xC3\xBC"
         "fstand",
         "Pr\xC3\xBC"
         "fstand"},
        {"cut\xC3", "cut\\xC3"},
    };
    for (const auto& [word, shown] : words)
        EXPECT_EQ(VisibleWord(word), shown);
    // list and info name no target, so nothing ever goes to the default address from them.
    EXPECT_TRUE(Parse({"list"}).options.targets.empty());
    EXPECT_TRUE(Parse({"info", "fw.hex"}).options.targets.empty());
    EXPECT_EQ(Parse({"list", "--usb", "1234:5678"}).outcome, ParseOutcome::Run);
}

TEST(CommandLineOptions, TraceFilesNeverCollide) {
    DeviceTarget a, b, c;
    a.linkType = b.linkType = c.linkType = LINK_SERIAL;
    // A slash becomes an underscore in a file name, so /X/x/y and /X/x_y both turn into
    // serial__X_x_y.
    a.serialPath = "/X/x/y";
    b.serialPath = "/X/x_y";
    c.serialPath = "/X/x/y.2"; // what the second would become if the index were added blindly
    std::vector<std::string> files = TraceFilesFor("t", {a, b, c});
    // a and b share a name, so their places in the run are added, .1 and .2. But b's new name is
    // then the one c has by itself, so b gets its .2 a second time and c keeps the plain form.
    EXPECT_EQ(files[0], "t.serial__X_x_y.1");
    EXPECT_EQ(files[1], "t.serial__X_x_y.2.2");
    EXPECT_EQ(files[2], "t.serial__X_x_y.2");
    // The extension stays last, where a viewer looks for it; the place in the run goes before it.
    files = TraceFilesFor("Spur.txt", {a, b});
    EXPECT_EQ(files[0], "Spur.serial__X_x_y.1.txt");
    // Without c in the list nothing else claims the .2 name, so b needs it just once.
    EXPECT_EQ(files[1], "Spur.serial__X_x_y.2.txt");
    // The link type of udp is left at its default, which the expected names show to be UDP. com is
    // a USB target, whatever its name suggests.
    DeviceTarget udp, com;
    ASSERT_TRUE(ParseUdpTarget("127.0.0.1:5001", udp.udpAddress, udp.udpPort));
    com.linkType = LINK_USB;
    com.usbPath = "\\\\?\\hid#vid_04d8&pid_003c#7&1a2b&0&0000#{4d1e55b2}";
    // The tag goes before an extension, and a dot counts as one only in the last part of the path
    // and with text on both sides. So the dots in logs.d/trace and .trace are left alone and the
    // tag goes last, and trace. keeps its own dot before the tag's, giving two in a row.
    struct Case {
        const char* file;
        const DeviceTarget& target;
        const char* trace;
    } cases[] = {
        {"Spur.txt", udp, "Spur.udp_127.0.0.1_5001.txt"},
        {"C:\\logs.d\\trace", udp, "C:\\logs.d\\trace.udp_127.0.0.1_5001"},
        {"logs.d/trace", udp, "logs.d/trace.udp_127.0.0.1_5001"},
        {".trace", udp, ".trace.udp_127.0.0.1_5001"},
        {"trace.", udp, "trace..udp_127.0.0.1_5001"},
        // No \\, ? or another character Windows refuses in a file name.
        {"t.log", com, "t.usb_____hid#vid_04d8&pid_003c#7&1a2b&0&0000#{4d1e55b2}.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraceFileFor(c.file, c.target), c.trace) << c.file;
}

// Covers the ways to pick one of several like USB devices: by serial number, by device node and by
// the port it is plugged into.
TEST(CommandLineOptions, UsbDevicesBySerialNumberOrNode) {
    Parsed p = Parse({"flash", "fw.hex", "--usb", "04d8:003c:A1", "--usb", "04D8:003C:B:2", "--usb",
                      "/dev/hidraw5", "--trace", "t.log"});
    ASSERT_EQ(p.outcome, ParseOutcome::Run) << p.error;
    EXPECT_EQ(Names(p.options), (std::vector<std::string>{"usb:04D8:003C:A1", "usb:04D8:003C:B:2",
                                                          "usb:/dev/hidraw5"}));
    // The serial number is everything after the second colon, so it may hold a colon itself:
    // 04D8:003C:B:2 gives B:2.
    EXPECT_EQ(p.options.targets[1].usbSerial, "B:2");
    EXPECT_EQ(p.options.targets[2].usbPath, "/dev/hidraw5");
    // By the USB port, written as 'list' writes it; a targets file line takes the same words.
    Parsed port =
        Parse({"station", "fw.hex", "--usb", "port=1-1.4", "--usb", "1234:5678:port=2-3"});
    ASSERT_EQ(port.outcome, ParseOutcome::Run) << port.error;
    // The default ids are left out of a port target's name, while others are kept, as 1234:5678 is
    // here.
    EXPECT_EQ(Names(port.options),
              (std::vector<std::string>{"usb:port=1-1.4", "usb:1234:5678:port=2-3"}));
    EXPECT_EQ(port.options.targets[0].usbPort, "1-1.4");
    // The arguments keep the short form as well, so a target written back does not gain ids the
    // user never typed.
    EXPECT_EQ(port.options.targets[0].Arguments(),
              (std::vector<std::string>{"--usb", "port=1-1.4"}));
    std::vector<DeviceTarget> fromFile;
    std::string error;
    ASSERT_TRUE(ParseTargetsText("--usb port=1-1.4\n", "t", fromFile, error)) << error;
    EXPECT_EQ(fromFile.at(0).Name(), "usb:port=1-1.4");
    // Colons and slashes both become underscores. In the next name the colon after usb and the
    // slash before dev stand side by side, hence the two in usb__dev.
    EXPECT_EQ(TraceFileFor("t.log", p.options.targets[0]), "t.usb_04D8_003C_A1.log");
    EXPECT_EQ(TraceFileFor("t.log", p.options.targets[2]), "t.usb__dev_hidraw5.log");
    // A serial number left empty after its colon and a bare /dev/ name no device. --trace with a
    // dash is refused for list and for a run with two targets, though the trace to a named file
    // above is accepted with three.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"version", "--usb", "04D8:003C:"},
             {"version", "--usb", "/dev/"},
             {"version", "--run"},
             {"list", "--trace", "-"},
             {"flash", "fw.hex", "--udp", "127.0.0.1:1", "--udp", "127.0.0.1:2", "--trace", "-"},
             {"version", "--all"},
         }) {
        Parsed bad = Parse(words);
        EXPECT_EQ(bad.outcome, ParseOutcome::Usage) << words.back();
        EXPECT_EQ(bad.error.find('\n'), std::string::npos) << bad.error;
    }
}

namespace {

// Answers from its own fields, so the listing does not depend on what is attached to the machine
// running the test. It knows the USB port of hidraw2 alone, which lets the test tell devices with
// a known port from those without.
class CFakeCatalog final : public CDeviceCatalog {
public:
    const char* unavailable = nullptr;
    std::vector<SerialPortEntry> ports;
    const char* Unavailable() override { return unavailable; }
    void SerialPorts(std::vector<SerialPortEntry>& out) override { out = ports; }
    std::string UsbPathOf(const std::string& node) override {
        return node == "/dev/hidraw2" ? "1-1.4" : "";
    }
};

} // namespace

TEST(DeviceList, ListsTheBootloadersAndThePortsAndNamesEachTarget) {
    CFakeHidApi hid;
    // Six entries make four devices for the ids 04D8:003C: the two for hidraw2 count once, and
    // hidraw1 has other ids. The order is mixed on purpose for the test, with hidraw1 last.
    for (auto entry : {HidEntry("/dev/hidraw2", 0x4D8, 0x3C, "A1"),
                       HidEntry("/dev/hidraw2", 0x4D8, 0x3C, "A1"), // a second interface
                       HidEntry("/dev/hidraw3", 0x4D8, 0x3C, "A1"), // the same serial number
                       HidEntry("/dev/hidraw4", 0x4D8, 0x3C, "B2"),
                       HidEntry("/dev/hidraw5", 0x4D8, 0x3C), // no serial number
                       HidEntry("/dev/hidraw1", 0x1234, 0x9ABC, "K")})
        hid.devices.push_back({entry});
    CFakeCatalog catalog;
    SerialPortEntry usbSerial{"/dev/ttyACM0",
                              "/dev/serial/by-id/usb-Tarvel_X-if00",
                              true,
                              0x1234,
                              0x5678,
                              "X",
                              "Tarvel",
                              "Tarvel USB Serial",
                              "1-2",
                              "cdc_acm",
                              ""};
    // Just a node and a driver, as for a port that is not on USB: it has to be listed without ids
    // and named by its node. The port before it has a by-id link as well, and is to be named by
    // that rather than by /dev/ttyACM0.
    SerialPortEntry uart;
    uart.node = "/dev/ttyS0";
    uart.driver = "serial";
    catalog.ports = {usbSerial, uart};

    DeviceListing listing;
    CollectDevices(hid, catalog, false, 0x4D8, 0x3C, listing);
    nlohmann::json j = DevicesJson(listing);
    // Asserted, since the checks below index into the list.
    ASSERT_EQ(j["usb"].size(), 4u) << j.dump();
    std::vector<std::string> targets;
    for (const auto& d : j["usb"])
        targets.push_back(d["target"]);
    // A serial number shared by two devices cannot pick one: their nodes do.
    EXPECT_EQ(targets, (std::vector<std::string>{"usb:/dev/hidraw2", "usb:/dev/hidraw3",
                                                 "usb:04D8:003C:B2", "usb:/dev/hidraw5"}));
    EXPECT_EQ(j["usb"][0]["usb_path"], "1-1.4");
    EXPECT_EQ(j["usb"][0]["port_target"], "usb:port=1-1.4"); // whatever board is plugged in
    // The catalog gives an empty port for hidraw3, so the key is left out altogether rather than
    // written with an empty value.
    EXPECT_FALSE(j["usb"][1].contains("port_target"));
    EXPECT_EQ(j["usb"][0]["vendor_id"], "04D8");
    EXPECT_EQ(j["usb"][0]["product"], "Bootloader");
    ASSERT_EQ(j["serial"].size(), 2u);
    EXPECT_EQ(j["serial"][0]["target"], "serial:/dev/serial/by-id/usb-Tarvel_X-if00");
    EXPECT_EQ(j["serial"][0]["vendor_id"], "1234");
    EXPECT_EQ(j["serial"][1]["target"], "serial:/dev/ttyS0");
    EXPECT_FALSE(j["serial"][1].contains("vendor_id"));
    EXPECT_TRUE(j["notes"].empty());

    // With true in that place the ids no longer filter, so hidraw1 joins and makes five. The
    // listing is reused, and a count of five, not nine, shows that it is filled afresh and not
    // added to.
    CollectDevices(hid, catalog, true, 0x4D8, 0x3C, listing);
    EXPECT_EQ(listing.hid.size(), 5u);

    // No hidapi: the ports are still listed, with one note.
    hid.unavailable = "libhidapi-hidraw.so.0 is not installed";
    catalog.ports.clear();
    CollectDevices(hid, catalog, false, 0x4D8, 0x3C, listing);
    // Created empty just to have a path; PrintDevices writes to a FILE, so its output is captured
    // through this one.
    CTempFile text("", ".txt");
    FILE* out = std::fopen(text.Path().c_str(), "w");
    PrintDevices(listing, out);
    // Closed before it is read back: until then the text may still sit in the stream's buffer.
    std::fclose(out);
    // The fake still holds its six entries, yet none is printed once hidapi is unavailable. An
    // empty section says none, and the note tells that case from a machine with nothing attached.
    EXPECT_EQ(ReadFileText(text.Path()),
              "USB HID devices with ids 04D8:003C:\n  none\nSerial ports:\n  none\n"
              "note: USB HID devices cannot be listed: libhidapi-hidraw.so.0 is not installed\n");
}

namespace {

// Builds the failure a link would report. An error of 0 leaves the system's text empty, for
// failures that come without an errno.
LinkOpenError Failed(OpenFailure kind, int error, const std::string& device = "") {
    return {kind, device, error ? std::strerror(error) : "", ""};
}

} // namespace

TEST(LinkHints, CauseAndRemedy) {
    DeviceTarget udp = DeviceTarget::Default();
    ParseUdpTarget("127.0.0.1:9", udp.udpAddress, udp.udpPort);
    DeviceTarget serial;
    serial.linkType = LINK_SERIAL;
    serial.serialPath = "/dev/ttyUSB0";
    struct Case {
        std::string hint;
        const char* expected;
    } cases[] = {
        {SerialOpenHint("/dev/ttyUSB7", Failed(OpenFailure::NotFound, ENOENT), 115200,
                        CliHintWords()),
         "/dev/ttyUSB7: No such file or directory; no such port here: 'tarvel-flash list'"},
        {SerialOpenHint("/dev/ttyS4", Failed(OpenFailure::NotFound, EIO), 115200, CliHintWords()),
         "/dev/ttyS4: Input/output error; no such port"},
        {SerialOpenHint("/dev/ttyUSB0", Failed(OpenFailure::NoPermission, EACCES), 115200,
                        CliHintWords()),
         "/dev/ttyUSB0: Permission denied; add yourself to the dialout group"},
        {SerialOpenHint("/dev/ttyUSB0", Failed(OpenFailure::InUse, EBUSY), 115200, CliHintWords()),
         "another program holds the port"},
        {SerialOpenHint("/dev/null", Failed(OpenFailure::NotAPort, ENOTTY), 115200, CliHintWords()),
         "/dev/null: not a serial port"},
        {SerialOpenHint("/dev/ttyS0", Failed(OpenFailure::Settings, 0), 9600, CliHintWords()),
         "refused the settings (8N1 at 9600 baud)"},
        {UsbOpenHint("usb:04D8:003C", Failed(OpenFailure::Unavailable, 0), CliHintWords()),
         "sudo apt install libhidapi-hidraw0"},
        {UsbOpenHint("usb:04D8:003C", Failed(OpenFailure::NoPermission, EACCES, "/dev/hidraw3"),
                     CliHintWords()),
         "/dev/hidraw3: Permission denied; install the udev rule"},
        {UsbOpenHint("usb:04D8:003C:A1", Failed(OpenFailure::NotFound, 0), CliHintWords()),
         "no USB HID device 04D8:003C:A1 is attached"},
        {NoAnswerHint(udp, false, "connecting", CliHintWords()),
         "udp:127.0.0.1:9 did not answer: is the bootloader running"},
        {NoAnswerHint(udp, false, "connecting", CliHintWords()), "are the address and port right"},
        {NoAnswerHint(serial, false, "connecting", CliHintWords()),
         "the bootloader's rate (--baud"},
        {NoAnswerHint(serial, true, "erasing", CliHintWords()),
         "serial:/dev/ttyUSB0 stopped answering while erasing"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.hint.find(c.expected), std::string::npos) << c.hint;
        EXPECT_EQ(c.hint.find('\n'), std::string::npos) << c.hint;
    }
    // Another front end's words, and none: the core names no program of its own.
    const HintWords library{"list_devices() shows what is attached", "serial:PORT@BAUD"};
    EXPECT_EQ(
        SerialOpenHint("/dev/ttyUSB7", Failed(OpenFailure::NotFound, ENOENT), 115200, library),
        "/dev/ttyUSB7: No such file or directory; no such port here: list_devices() shows "
        "what is attached");
    EXPECT_EQ(SerialOpenHint("/dev/ttyUSB7", Failed(OpenFailure::NotFound, ENOENT), 115200, {}),
              "/dev/ttyUSB7: No such file or directory; no such port here");
    const std::string usb = UsbOpenHint("usb:04D8:003C", Failed(OpenFailure::NotFound, 0), library);
    EXPECT_NE(usb.find("; list_devices() shows what is attached"), std::string::npos) << usb;
    EXPECT_EQ(usb.find("tarvel-flash"), std::string::npos) << usb;
    EXPECT_NE(NoAnswerHint(serial, false, "connecting", library).find("(serial:PORT@BAUD, "),
              std::string::npos);
}

// A targets file line, as the one parser of target words reads it.
TEST(TargetWord, ALineNamesOneTargetWithTheLinkOptions) {
    // An empty error marks a row that must be accepted. COM3 is such a row although its name is
    // null: its name depends on the system, so the table leaves it unchecked and the fields are
    // checked after the loop.
    struct Case {
        std::vector<std::string> words;
        const char* name;  // nullptr: refused
        const char* error; // the start of the refusal
    } cases[] = {
        {{"--udp", "127.0.0.1:5001"}, "udp:127.0.0.1:5001", ""},
        {{"--udp=localhost"}, "udp:127.0.0.1:6234", ""},
        {{"--serial", "COM3", "--baud", "9600"}, nullptr, ""}, // named as the system names COM3
        {{"--baud=57600", "--serial", "/dev/ttyUSB0"}, "serial:/dev/ttyUSB0", ""},
        {{"--usb"}, "usb:04D8:003C", ""},
        {{"--usb="}, "usb:04D8:003C", ""},
        {{"--usb", "port=1-1.4"}, "usb:port=1-1.4", ""},
        {{"--usb", "/dev/hidraw2"}, "usb:/dev/hidraw2", ""},
        {{"--udp"}, nullptr, "--udp needs its ADDR[:PORT]"},
        {{"--udp", "1.2.3"}, nullptr, "--udp: bad UDP address"},
        {{"--serial", "COM1", "--baud", "1"}, nullptr, "--baud: bad baud rate"},
        {{"--serial", "COM1", "--baud", "9600", "--baud", "9600"}, nullptr, "--baud given more"},
        {{"--udp", "127.0.0.1", "--baud", "9600"}, nullptr, "--baud belongs to a --serial target"},
        {{"--baud", "9600"}, nullptr, "one target a line"},
        {{"--usb", "--udp", "127.0.0.1"}, nullptr, "one target a line"},
        {{"--udp", "127.0.0.1", "extra"}, nullptr, "'extra' is not an option"},
        {{"--serail", "COM1"}, nullptr, "unknown option '--serail' (did you mean '--serial'?)"},
        {{"--help"}, nullptr, "unknown option '--help'"},
    };
    for (const Case& c : cases) {
        DeviceTarget target;
        std::string error;
        bool parsed = ParseTargetLine(c.words, target, error);
        std::string line = c.words.front();
        // Tested on the error and not on the name, or the COM3 row would be taken for a refusal.
        if (c.error[0] != '\0') {
            EXPECT_FALSE(parsed) << line;
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << line << ": " << error;
            continue;
        }
        ASSERT_TRUE(parsed) << line << ": " << error;
        if (c.name) {
            EXPECT_EQ(target.Name(), c.name) << line;
        }
    }
    // COM3 again, now by its fields, which are the same on every system: the index is one less
    // than the number, 9600 is index 0, and baudGiven records that the rate was asked for and not
    // assumed.
    DeviceTarget serial;
    std::string error;
    ASSERT_TRUE(ParseTargetLine({"--serial", "COM3", "--baud", "9600"}, serial, error));
    EXPECT_EQ(serial.linkType, LINK_SERIAL);
    EXPECT_EQ(serial.comPortIndex, 2);
    EXPECT_EQ(serial.baudIndex, 0);
    EXPECT_TRUE(serial.baudGiven);
}

TEST(TargetWord, OneWordNamesATargetAsTheCommandLineDoes) {
    struct Case {
        const char* word;
        const char* name; // nullptr: refused
        int32_t baudIndex;
    } cases[] = {
        {"udp:127.0.0.1:5001", "udp:127.0.0.1:5001", DEFAULT_BAUD_INDEX},
        {"udp:127.0.0.1", "udp:127.0.0.1:6234", DEFAULT_BAUD_INDEX},
        {"serial:/dev/ttyUSB0", "serial:/dev/ttyUSB0", DEFAULT_BAUD_INDEX},
        {"serial:/dev/ttyUSB0@57600", "serial:/dev/ttyUSB0", 3},
        {"serial:/dev/serial/by-id/a@b", "serial:/dev/serial/by-id/a@b", DEFAULT_BAUD_INDEX},
        {"usb:04d8:003c", "usb:04D8:003C", DEFAULT_BAUD_INDEX},
        {"usb:04D8:003C:SIM0001", "usb:04D8:003C:SIM0001", DEFAULT_BAUD_INDEX},
        {"/dev/hidraw3", "usb:/dev/hidraw3", DEFAULT_BAUD_INDEX},
        {"usb:/dev/hidraw3", "usb:/dev/hidraw3", DEFAULT_BAUD_INDEX},
        {"usb:port=1-1.4", "usb:port=1-1.4", DEFAULT_BAUD_INDEX},
        {"usb:04d8:003c:port=1-1.4", "usb:port=1-1.4", DEFAULT_BAUD_INDEX},
        {"usb:1234:5678:port=1-1.4", "usb:1234:5678:port=1-1.4", DEFAULT_BAUD_INDEX},
        {"usb:port=", nullptr, 0},
        {"usb:port=1-1 .4", nullptr, 0},
        {"serial:/dev/ttyUSB0@1234", "serial:/dev/ttyUSB0@1234", DEFAULT_BAUD_INDEX},
        {"udp:192.0.2.1:0", nullptr, 0},
        {"udp:", nullptr, 0},
        {"serial:", nullptr, 0},
        {"usb:04D8", nullptr, 0},
        {"tcp:127.0.0.1", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        DeviceTarget target;
        std::string error;
        bool parsed = ParseTargetWord(c.word, target, error);
        ASSERT_EQ(parsed, c.name != nullptr) << c.word << ": " << error;
        if (!parsed) {
            EXPECT_NE(error.find("not a target"), std::string::npos) << c.word;
            continue;
        }
        EXPECT_EQ(target.Name(), c.name) << c.word;
        EXPECT_EQ(target.baudIndex, c.baudIndex) << c.word;
    }
}

TEST(TargetWord, AWindowsDeviceNameThatIsNoComPortKeepsItsPrefix) {
    DeviceTarget com, other;
    std::string error;
    ASSERT_TRUE(ParseTargetWord("serial:\\\\.\\COM3", com, error)) << error;
    EXPECT_EQ(com.comPortIndex, 2); // COM3, whatever this system calls it
    // The index alone identifies a COM port. A path left beside it would give one port two
    // descriptions.
    EXPECT_TRUE(com.serialPath.empty());
    ASSERT_TRUE(ParseTargetWord("serial:\\\\.\\CNCA0", other, error)) << error;
    EXPECT_EQ(other.Name(), "serial:\\\\.\\CNCA0");
    DeviceTarget again;
    // A name has to work as a word again and come out the same, so that a target shown to the user
    // can be given back.
    ASSERT_TRUE(ParseTargetWord(other.Name(), again, error)) << error;
    EXPECT_EQ(again.Name(), other.Name());
}

TEST(Records, TimesAreWrittenAndReadInUtcToTheMillisecond) {
    using namespace std::chrono;
    // The 7 milliseconds are there to show the padding to three digits, .007, and to tell a time
    // read with its fraction from one read without.
    const WallClock::time_point at =
        sys_days{year{2026} / 12 / 18} + hours{10} + minutes{31} + seconds{40} + milliseconds{7};
    EXPECT_EQ(IsoTime(at), "2026-12-18T10:31:40.007Z");
    struct Case {
        const char* text;
        bool ok;
        // Parts left out read as zero and a missing zone as UTC. So 10:31 lacks 40 seconds and 7
        // milliseconds, which is 40007 before at, and the date alone is midnight. An offset is
        // taken off: 12:31:40.007+02:00 is 10:31:40.007 in UTC.
        milliseconds fromAt; // what it reads as, from at
    } cases[] = {
        {"2026-12-18T10:31:40.007Z", true, milliseconds{0}},
        {"2026-12-18T10:31:40.007123Z", true, milliseconds{0}},
        {"2026-12-18T10:31:40Z", true, milliseconds{-7}},
        {"2026-12-18T12:31:40.007+02:00", true, milliseconds{0}},
        {"2026-12-18 10:31", true, -milliseconds{40007}},
        {"2026-12-18", true, -(hours{10} + minutes{31} + seconds{40} + milliseconds{7})},
        {"2026-12-18T10:31:40.Z", false, {}},
        {"2026-02-30", false, {}},
        {"2026-12-18T25:00", false, {}},
        {"18.12.2026", false, {}},
        {"2026-12-18T10:31:40.007Zjunk", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        WallClock::time_point read{};
        // The refused rows have a point with no digits after it, a day that February lacks, an
        // hour past 24, another order of the date, and text after a complete time.
        EXPECT_EQ(ParseIsoTime(c.text, read), c.ok) << c.text;
        if (c.ok) {
            // The cast drops what is below a millisecond, so the row with .007123 matches whether
            // or not the reader keeps the microseconds.
            EXPECT_EQ(duration_cast<milliseconds>(read - at), c.fromAt) << c.text;
        }
    }
}

// history's reader takes what it needs from a result line and skips the rest; a line cut
// short anywhere, or one that is no JSON object, is not a record.
TEST(Records, TheHistoryReaderTakesItsFieldsAndTellsATornLine) {
    // The raw pieces join into one line, so the backslashes in them belong to the JSON. It is made
    // hard for a reader that skips fields: escaped quotes in a file name, brackets inside a log
    // string, arrays and objects nested in each other, and fields that are not in the record.
    const std::string line =
        R"({"bytes":33792,"ended":"2026-12-18T10:45:58.102Z","event":"result",)"
        R"("files":[{"crc":4050,"file":"a \"b\".hex","sha256":"c73d"},{"sha256":"AB12"}],)"
        R"("log":["Tarvel connected","x]}{"],"nested":{"a":[1,{"b":null}]},)"
        R"("operator":"Ren\u00e9e","run":"3de4","serial_number":1042,"seconds":0.253,)"
        R"("slot":"udp:127.0.0.1:5001","station_id":"Line \\3","status":"ok",)"
        R"("target":"udp:127.0.0.1:5001","image_sha256":"223a"})";
    BoardRecord r;
    ASSERT_TRUE(ScanRecord(line, r));
    EXPECT_EQ(r.event, "result");
    EXPECT_EQ(r.operatorName, "Ren\xC3\xA9"
                              "e");
    EXPECT_EQ(r.stationId, "Line \\3");
    EXPECT_TRUE(r.serialGiven);
    EXPECT_EQ(r.serialNumber, 1042u);
    EXPECT_DOUBLE_EQ(r.seconds, 0.253);
    // The hashes are string_views, which own no text, so the line is kept in a variable that lives
    // as long as the record. Each keeps the case it was written in.
    EXPECT_EQ(r.fileSha256, (std::vector<std::string_view>{"c73d", "AB12"}));
    EXPECT_EQ(r.imageSha256, "223a");
    // The longest cut still lacks the closing brace, so none of these prefixes is a whole object.
    // Steps of 7 sample places inside strings, numbers and nested values without trying each one.
    for (size_t cut = 0; cut + 1 < line.size(); cut += 7)
        EXPECT_FALSE(ScanRecord(std::string_view(line).substr(0, cut), r)) << cut;
    // A scan may succeed here as long as it leaves the event empty; what must not happen is that
    // such text yields a record with an event.
    for (const char* other :
         {"", "[1,2]", "not json", R"({"a":1}})", R"({"a" 1})", "{\"a\":\"\\\"}"})
        EXPECT_FALSE(ScanRecord(other, r) && !r.event.empty()) << other;

    HistoryQuery q;
    // Scanned again, because the attempts above wrote to the same record.
    ASSERT_TRUE(ScanRecord(line, r));
    // A query with nothing set selects the record, so each field set below can only narrow it.
    EXPECT_TRUE(Selected(q, r));
    q.firmware = "ab1"; // a file's, in either case
    EXPECT_TRUE(Selected(q, r));
    // The firmware is matched by how a hash begins: ab1 fits AB12, but ab13 differs in its fourth
    // character.
    q.firmware = "ab13";
    EXPECT_FALSE(Selected(q, r));
    // Reset first, since conditions add up: with ab13 left in place the record would be refused
    // whatever the serial number.
    q = {};
    q.serialGiven = true;
    q.serialNumber = 1043;
    EXPECT_FALSE(Selected(q, r));
    q = {};
    // The run too is given by its beginning, 3de for 3de4, while target and status are given in
    // full. The three must hold together.
    q.run = "3de";
    q.target = "udp:127.0.0.1:5001";
    q.status = "ok";
    EXPECT_TRUE(Selected(q, r));
    q.sinceGiven = true;
    ASSERT_TRUE(ParseIsoTime("2026-12-19", q.since));
    EXPECT_FALSE(Selected(q, r)); // a record without its start cannot be placed in time
}
