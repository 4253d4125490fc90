// The command line of tarvel-flash: targets on the command line and in a targets file.

#include "cli/options.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct Parsed {
    ParseOutcome outcome;
    CliOptions options;
    std::string error;
};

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

std::vector<std::string> Names(const CliOptions& options) {
    std::vector<std::string> names;
    for (const auto& t : options.targets)
        names.push_back(t.Name());
    return names;
}

} // namespace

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
    // --baud applies to every serial target.
    EXPECT_EQ(p.options.targets[1].baudIndex, 3);
    EXPECT_EQ(p.options.targets[4].baudIndex, 3);
    EXPECT_EQ(p.options.jobs, 2);
    EXPECT_TRUE(p.options.json);
    // A target's arguments name it again.
    for (const auto& target : p.options.targets) {
        std::vector<std::string> again = target.Arguments();
        again.insert(again.begin(), "version");
        std::vector<char*> argv{const_cast<char*>("tarvel-flash")};
        for (auto& a : again)
            argv.push_back(a.data());
        CliOptions reparsed;
        std::string error;
        ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), reparsed, error),
                  ParseOutcome::Run)
            << error;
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
    EXPECT_EQ(Names(ids.options), std::vector<std::string>{"usb:1234:00AB"});

    for (const auto& words : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"flash"},
             {"--udp", "300.1.1.1", "version"},
             {"--udp", "127.0.0.1:0", "version"},
             {"version", "--udp"},
             {"--serial", "COM26", "version"},
             {"--serial", "/dev/x", "--baud", "14400", "version"},
             {"--serial", "/dev/x", "--baud", "9600", "--baud", "19200", "version"},
             {"--jobs", "0", "version"},
             {"--bogus", "version"},
             {"version", "extra"},
         }) {
        Parsed p = Parse(words);
        EXPECT_EQ(p.outcome, ParseOutcome::Usage);
        EXPECT_FALSE(p.error.empty());
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
    }
}

TEST(CommandLineOptions, TargetsFile) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> names; // empty: refused
        std::string error;              // the start of the refusal
    } cases[] = {
        {"targets, blanks and comments",
         "# bench A\n--udp 127.0.0.1:5001\n\n  --serial /dev/ttyUSB0 --baud 57600  # left\r\n"
         "--usb 04d8:003c\n--udp=127.0.0.2\n",
         {"udp:127.0.0.1:5001", "serial:/dev/ttyUSB0", "usb:04D8:003C", "udp:127.0.0.2:6234"},
         ""},
        {"empty file", "", {}, ""},
        {"two targets on a line", "--udp 127.0.0.1:1 --udp 127.0.0.1:2\n", {}, ":1: one target"},
        {"bad address", "\n\n--udp 1.2.3\n", {}, ":3: "},
        {"not an option", "127.0.0.1:5001\n", {}, ":1: "},
        {"baud without serial", "--udp 127.0.0.1 --baud 9600\n", {}, ":1: --baud belongs"},
        {"bad baud", "--serial COM1 --baud 1\n", {}, ":1: "},
    };
    for (const auto& c : cases) {
        CTempFile file(c.text, ".targets");
        std::vector<CliTarget> targets;
        std::string error;
        bool ok = ReadTargetsFile(file.Path(), targets, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok) << c.name;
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
    ASSERT_EQ(p.options.targets.size(), 3u);
    EXPECT_EQ(p.options.targets[1].baudIndex, 0);
    EXPECT_EQ(p.options.targets[2].baudIndex, 4);
    EXPECT_EQ(Parse({"version", "--targets", "/nonexistent/targets"}).outcome, ParseOutcome::Usage);
}
