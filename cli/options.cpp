#include "cli/options.h"

#include "board/serial_counter.h"
#include "core/image/firmware_formats.h"
#include "core/image/firmware_load.h"

#include "board/board_result.h"
#include "cli/console.h"
#include "core/transport/ipv4.h"
#include "core/transport/serial_link.h"
#include "core/transport/serial_port.h"
#include "core/transport/usb_ids.h"
#include "tarvel_version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace tarvel {

namespace {

// A std::string at namespace scope, so it is built before main runs. The help texts, a bare --usb
// and an empty --usb value all draw on this one text.
const std::string DEFAULT_USB_IDS = UsbIdsText(DEFAULT_VENDOR_ID, DEFAULT_PRODUCT_ID);
// Joined from adjacent literals at compile time, so both macros have to expand to string literals.
constexpr const char* VERSION_TEXT = "tarvel-flash " TARVEL_VERSION " (" TARVEL_FILE_VERSION ")";

// "3 x 5000 ms": how often a request is sent and how long each attempt waits.
std::string Attempts(const RequestValues& request) {
    return std::to_string(request.attempts) + " x " + std::to_string(request.intervalMs) + " ms";
}

// One row of the command table. The name is what the user types, the name CLI11 registers the
// subcommand under and the key of its entry in CommandValues::links, so it has to be unique.
struct CommandName {
    const char* name;
    CliCommand command;
    const char* help;
};

// Drives the subcommands, the words FirstUnknownWord accepts, CommandName and the owners
// MisplacedOption lists, in this order. A new row without a case of its own in CommandNeedsFile,
// IsDeviceCommand and AddCommandOptions is treated as a device command that reads no firmware
// file. Some messages in FirstUnknownWord and MisplacedOption spell the command names out and do
// not follow the table.
constexpr CommandName COMMANDS[] = {
    {"info", CliCommand::Info, "print the flash image's start, length and CRC-16 (no device)"},
    {"list", CliCommand::List,
     "list the bootloader's USB HID devices and the serial ports attached (opens nothing)"},
    {"version", CliCommand::Version, "connect and print the bootloader's version"},
    {"erase", CliCommand::Erase, "connect and erase the application flash"},
    {"program", CliCommand::Program, "connect and program the file's records"},
    {"verify", CliCommand::Verify,
     "connect and compare the device's CRC of the image range with the file's"},
    {"flash", CliCommand::Flash, "connect, then erase, program and verify"},
    {"run", CliCommand::Run, "connect and start the application"},
    {"station", CliCommand::Station,
     "flash each board as it is seated in a target's slot, until stopped (Ctrl-C,\n"
     "--boards N); every target is a slot of its own"},
    {"history", CliCommand::History,
     "list the boards that results files (--results) or --json output record"},
};

// The closing text is cut at this open bracket because Footer puts Remedies().twoNames between the
// two halves.
constexpr const char* FOOTER_TARGETS =
    ".\nBlank lines and '#' comments are allowed; a file without a target is refused. --baud\n"
    "applies to every --serial of the command line. One device named twice (";
constexpr const char* FOOTER_TARGETS_END =
    ") is refused, and so is a device that\nanother tarvel-flash on this host is using.\n"
    "\n";

constexpr const char* FOOTER_OUTPUT =
    "\n"
    "--json: standard output carries JSON Lines only (progress, result and summary events;\n"
    "info prints one object); see the manual (docs/tarvel-flash.md) for the schema.\n"
    "\n"
    "Exit status: 0 success (every target); 1 a device did not answer or verification failed;\n"
    "2 usage, file or link errors, or a target that ended in an error. Several targets: the\n"
    "worst of their codes.";

// Text as paragraphs (blank lines between them) wrapped anew to width columns, broken only
// between words: a path or a device name is never cut in two, whatever this system's words.
std::string Rewrapped(const std::string& text, size_t width) {
    std::string out, line;
    size_t at = 0;
    auto endLine = [&] {
        if (!line.empty())
            out += line + "\n";
        line.clear();
    };
    while (at <= text.size()) {
        size_t end = text.find("\n\n", at);
        std::string paragraph = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() + 1 : end + 2;
        std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
        size_t from = 0;
        while (from < paragraph.size()) {
            size_t blank = paragraph.find(' ', from);
            std::string word =
                paragraph.substr(from, blank == std::string::npos ? blank : blank - from);
            from = blank == std::string::npos ? paragraph.size() : blank + 1;
            if (word.empty())
                continue;
            if (!line.empty() && line.size() + 1 + word.size() > width)
                endLine();
            line += (line.empty() ? "" : " ") + word;
        }
        endLine();
        if (at <= text.size())
            out += "\n";
    }
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The help's closing text, with serial ports written as this system writes them.
std::string Footer() {
    return Rewrapped(
        std::string(
            "Each command takes its own options ('tarvel-flash COMMAND --help' lists them);\n"
            "any of them may stand before the command too.\n"
            "\n"
            "Targets: a device command runs on every target given, all at once (--jobs caps "
            "how many),\neach in a process of its own. --targets FILE reads one target a "
            "line, written as on the\ncommand line ('--udp 127.0.0.1:5001', '--serial ") +
            Remedies().portExample + " --baud 57600'), its words split\n" + WordRules() +
            FOOTER_TARGETS + Remedies().twoNames + FOOTER_TARGETS_END +
            "Every device command first connects: the version request is sent up to " +
            std::to_string(REQUEST_CONNECT.attempts) + " times,\n" +
            std::to_string(REQUEST_CONNECT.intervalMs) + " ms apart. Erase and verify wait " +
            Attempts(REQUEST_ERASE) + ", program alone " + Attempts(REQUEST_PROGRAM) +
            ", program\nwithin flash " + Attempts(REQUEST_CHAIN_PROGRAM) +
            " per batch of records. The hex file (or '-', standard input) is\n"
            "read once; a damaged one is refused before any device is touched, with one line per\n"
            "fault (FILE:LINE: what is wrong).\n" +
            FOOTER_OUTPUT,
        79);
}

// The link options, as the command line and each line of a targets file take them.
struct TargetOptions {
    // These four are owned by the CLI::App they were added to. CollectTargets compares them with
    // the app's parse order, and one that stays null, as with a command that lacks that option,
    // simply matches nothing there.
    CLI::Option* udp = nullptr;
    CLI::Option* serial = nullptr;
    CLI::Option* baud = nullptr;
    CLI::Option* usb = nullptr;
    // CLI11 keeps references to these vectors and fills them during parsing, so the struct must
    // stay at its address from AddTargetOptions until the values have been read.
    std::vector<std::string> udpValues, serialValues, baudValues, usbValues;
};

// A link option that may be given several times; each value is checked as a targets file line
// checks it (TargetValueError).
CLI::Option* AddLinkOption(CLI::App& app, const char* name, std::vector<std::string>& values,
                           const std::string& help, const std::string& typeName) {
    // TakeAll keeps every value when the option is repeated. Without it, "--udp A --udp B" could
    // not give two targets.
    return app.add_option(name, values, help)
        ->type_name(typeName)
        ->expected(1)
        ->allow_extra_args(false) // one value each time: what follows is the command's
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check([option = std::string(name)](const std::string& value) {
            // An empty string tells CLI11 that the value is good, and other text becomes the error
            // message. The option's name is captured as a copy because this lambda runs during
            // parsing, long after AddLinkOption has returned.
            return TargetValueError(option, value);
        });
}

// --usb, whose ids may be left out (the default ones).
CLI::Option* AddUsbOption(CLI::App& app, TargetOptions& t, const std::string& help,
                          const std::string& typeName) {
    // The later expected(0, 1) replaces the expected(1) set by AddLinkOption, which is what makes
    // the value optional. default_str gives the help its text; CollectTargets is what puts the
    // default ids in place of an empty value.
    return AddLinkOption(app, "--usb", t.usbValues, help, typeName)
        ->expected(0, 1)
        ->allow_extra_args(false)
        ->default_str(DEFAULT_USB_IDS);
}

// Called for the top-level app and for each device command, each time with a TargetOptions of its
// own, so the values of one app never mix with those of another.
void AddTargetOptions(CLI::App& app, TargetOptions& t) {
    t.udp = AddLinkOption(app, "--udp", t.udpValues,
                          "the bootloader over UDP: its IPv4 address (or localhost) and port\n"
                          "(the default link, 192.168.1.11:6234)",
                          "ADDR[:PORT]");
    t.serial = AddLinkOption(
        app, "--serial", t.serialValues,
        std::string("the bootloader on a serial port: ") + Remedies().serialPorts, "PORT");
    t.baud = AddLinkOption(app, "--baud", t.baudValues,
                           "serial rate: " + BaudRateList() + " (default)", "N");
    t.usb = AddUsbOption(app, t,
                         "the bootloader as a USB HID device (default " + DEFAULT_USB_IDS +
                             "); SERIAL\n"
                             "picks one of several by its USB serial number, port=PORT the one\n"
                             "plugged into that USB port, " +
                             std::string(Remedies().usbPath) +
                             "\nexactly that device ('tarvel-flash list' shows them)",
                         "[VID:PID[:SERIAL]|port=PORT|" + std::string(Remedies().usbPath) + "]");
}

// The targets in the order their options were given. A --baud applies to every serial target;
// it may be given once.
bool CollectTargets(const CLI::App& app, const TargetOptions& t, std::vector<DeviceTarget>& targets,
                    std::string& error) {
    // Each counter is the next unread place in that option's vector, since CLI11 stores values by
    // option but the order separately. For "--usb A --udp B --usb C" the parse order is usb, udp,
    // usb, which reads usbValues[0], udpValues[0] and usbValues[1] and so gives the targets A, B,
    // C.
    size_t udp = 0, serial = 0, usb = 0;
    for (const CLI::Option* option : app.parse_order()) {
        DeviceTarget target = DeviceTarget::Default();
        // The outcome of the parsers in this loop is not looked at, because the check set by
        // AddLinkOption has already put each value through TargetValueError during parsing.
        if (option == t.udp) {
            ParseUdpTarget(t.udpValues.at(udp++), target.udpAddress, target.udpPort);
        } else if (option == t.serial) {
            target.linkType = LINK_SERIAL;
            ParseSerialPort(t.serialValues.at(serial++), target.comPortIndex, target.serialPath);
        } else if (option == t.usb) {
            target.linkType = LINK_USB;
            // An occurrence that left no value behind falls back to the default ids here, and one
            // that left an empty value does so in the ParseUsbDevice call below.
            const std::string& ids = usb < t.usbValues.size() ? t.usbValues[usb] : DEFAULT_USB_IDS;
            ++usb;
            ParseUsbDevice(ids.empty() ? DEFAULT_USB_IDS : ids, target);
        } else {
            // The parse order holds the command's other options too, such as --json or --baud.
            // They make no target.
            continue;
        }
        targets.push_back(target);
    }
    // The parser accepts a repeated --baud because all link options share TakeAll, so the limit of
    // one is kept here. The targets are already in the list by now, so the refusal can still be
    // reported for each of them.
    if (t.baudValues.size() > 1) {
        error = "--baud given more than once: it applies to every --serial (a targets file line "
                "may set its own)";
        return false;
    }
    if (t.baudValues.size() == 1) {
        // Only serial targets without a rate of their own receive it. ParseCommandLine calls this
        // before it reads the targets file, so at this point the list holds command line targets
        // and the rate does not spread to the file's lines.
        int32_t index = DEFAULT_BAUD_INDEX;
        ParseBaudRate(t.baudValues[0], index);
        for (auto& target : targets)
            if (target.linkType == LINK_SERIAL && !target.baudGiven) {
                target.baudIndex = index;
                target.baudGiven = true;
            }
    }
    return true;
}

// "--usb" without ids before another argument: given as "--usb=04D8:003C", so that the next
// argument (the command, a file) is never taken for the ids. "--usb VID:PID" and
// "--usb /dev/hidrawN" stay as they are.
std::vector<std::string> NormaliseUsbArguments(int argc, char** argv) {
    // Starts at 1 to leave out the program's name. "--usb flash fw.hex" becomes "--usb=04D8:003C
    // flash fw.hex", while a --usb that is the last word also gets the default ids. This has to
    // run before FirstUnknownWord, which would otherwise skip "flash" as the value of --usb and
    // miss the command.
    std::vector<std::string> args;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "--usb" && (k + 1 >= argc || !IsUsbValue(argv[k + 1])))
            arg = std::string("--usb=") + DEFAULT_USB_IDS;
        args.push_back(arg);
    }
    return args;
}

// The option name was given to app (false where app has no such option).
bool Given(const CLI::App& app, const std::string& name) {
    // The count tells an option given with an empty value from one not given at all, which the
    // bound string alone cannot do.
    const CLI::Option* option = app.get_option_no_throw(name);
    return option && option->count() > 0;
}

// --base and the serial number options: their values.
bool ParseFirmwareOptions(const CLI::App& app, CliOptions& o, const std::string& baseText,
                          const std::string& formatText, const std::string& serialText,
                          const std::string& startText, std::string& error) {
    // Given answers false for an option the command does not have, so this one function serves
    // every command except history, whose --serial-number has another meaning and is read by
    // ParseHistoryOptions.
    if (Given(app, "--base")) {
        if (!ParseAddress(baseText, o.base)) {
            error =
                "bad --base '" + VisibleWord(baseText) + "' (expected an address, e.g. 0x1D000000)";
            return false;
        }
        o.baseGiven = true;
    }
    if (Given(app, "--format") && !FormatOfWord(formatText, o.format)) {
        error =
            "bad --format '" + VisibleWord(formatText) + "' (expected ihex, srec, elf or binary)";
        return false;
    }
    // The three serial number options stand or fall together. Any of them brings the checks below
    // into play, and without --serial-number ADDR the other two are refused rather than ignored.
    const bool anySerial = Given(app, "--serial-number") || Given(app, "--serial-number-file") ||
                           Given(app, "--serial-number-start");
    if (!anySerial)
        return true;
    if (!Given(app, "--serial-number")) {
        error = "--serial-number-file and --serial-number-start need --serial-number ADDR";
        return false;
    }
    // Without a colon the whole text is the address and the width keeps its default.
    // "0x1D07F000:4" splits into the address "0x1D07F000" and the width "4".
    std::string address = serialText;
    size_t colon = serialText.find(':');
    if (colon != std::string::npos) {
        address = serialText.substr(0, colon);
        std::string width = serialText.substr(colon + 1);
        // Compared as text, so "04" or an empty width is refused. That leaves exactly one digit,
        // which is why subtracting '0' from the first character below gives the width.
        if (width != "1" && width != "2" && width != "4" && width != "8") {
            error =
                "bad --serial-number width '" + VisibleWord(width) + "' (expected 1, 2, 4 or 8)";
            return false;
        }
        o.serialWidth = width[0] - '0';
    }
    if (!ParseAddress(address, o.serialAddress)) {
        error = "bad --serial-number '" + VisibleWord(serialText) +
                "' (expected ADDR[:WIDTH], e.g. 0x1D07F000:4)";
        return false;
    }
    // Covers both a missing --serial-number-file and one given with an empty name.
    if (o.serialFile.empty()) {
        error =
            "--serial-number needs --serial-number-file FILE, the counter it takes numbers from";
        return false;
    }
    if (Given(app, "--serial-number-start")) {
        if (!ParseDecimal(startText, o.serialStart)) {
            error = "bad --serial-number-start '" + VisibleWord(startText) +
                    "' (expected a decimal number)";
            return false;
        }
        o.serialStartGiven = true;
    }
    // Set last, once the address, width, counter file and start have all passed, so code that sees
    // serialGiven can rely on the other serial fields.
    o.serialGiven = true;
    return true;
}

// Messages from CLI11 can span several lines, while a usage error is printed as a single line
// after the program's name.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// The long and short names of app's options, and which of them take a value.
struct KnownOptions {
    std::vector<std::string> names;
    // The names that take no value. FirstUnknownWord needs this to know whether the word after an
    // option is its value or stands for itself.
    std::set<std::string> flags;

    // The options of app and of all its commands.
    explicit KnownOptions(const CLI::App& app) {
        Add(app);
        // Called without a filter, get_subcommands returns only the commands that were parsed, and
        // at this point none has been. The filter that accepts everything makes it return all
        // registered ones.
        for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
            Add(*command);
    }
    bool Knows(const std::string& name) const {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

private:
    // The same option is added once for each command that has it, so names holds duplicates. That
    // does no harm to the lookups.
    void Add(const CLI::App& app) {
        // Positionals such as FILE are left out because they have no dashed name to recognise.
        for (const CLI::Option* option :
             app.get_options([](const CLI::Option* o) { return !o->get_positional(); })) {
            bool flag = option->get_expected_max() == 0;
            for (const auto& name : option->get_lnames()) {
                names.push_back("--" + name);
                if (flag)
                    flags.insert("--" + name);
            }
            for (const auto& name : option->get_snames()) {
                names.push_back("-" + name);
                if (flag)
                    flags.insert("-" + name);
            }
        }
    }
};

// NearestWord giving an empty string means nothing came close enough, and the message then carries
// no suggestion.
std::string UnknownOption(const std::string& word, const KnownOptions& known) {
    std::string text = "unknown option '" + VisibleWord(word) + "'";
    std::vector<std::string> candidates;
    for (const auto& name : known.names)
        if (name.size() > 2) // long names only
            candidates.push_back(name);
    std::string nearest = NearestWord(word, candidates);
    return nearest.empty() ? text : text + " (did you mean '" + nearest + "'?)";
}

// The first word of args (in order) that is no option of any command, or a first bare word that
// is no command, told as a misuse with the nearest known word; "" when there is none. commandAt:
// where the command stands in args (args.size() when there is none).
std::string FirstUnknownWord(const std::vector<std::string>& args, const KnownOptions& known,
                             const std::vector<std::string>& commands, size_t& commandAt) {
    bool commandSeen = false;
    commandAt = args.size();
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        if (arg.size() > 1 && arg[0] == '-') {
            std::string name = arg.substr(0, arg.find('='));
            if (name.rfind("--", 0) != 0 && name.size() > 2) // -qh: a group of short flags
                continue;
            if (!known.Knows(name))
                return UnknownOption(name, known);
            if (!known.flags.count(name) && name == arg)
                ++k; // its value
            continue;
        }
        if (commandSeen)
            continue; // the command's FILE, or a stray word CLI11 names
        commandSeen = true;
        commandAt = k;
        if (std::find(commands.begin(), commands.end(), arg) == commands.end()) {
            std::string nearest = NearestWord(arg, commands);
            std::string all;
            for (const std::string& command : commands)
                all += (all.empty() ? "" : ", ") + command;
            return "unknown command '" + VisibleWord(arg) + "'" +
                   (nearest.empty() ? " (commands: " + all + ", help)"
                                    : " (did you mean '" + nearest + "'?)");
        }
    }
    return {};
}

// The command named name of app, or nullptr.
const CLI::App* CommandApp(const CLI::App& app, const std::string& name) {
    // As in KnownOptions, the filter is needed to reach the commands that were not parsed.
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
        if (command->get_name() == name)
            return command;
    return nullptr;
}

// A device command gets the default target when no link is named. main.cpp has a test of its own
// with the same list, which decides whether a refused run writes results, so the two have to
// change together.
bool IsDeviceCommand(CliCommand command) {
    return command != CliCommand::Info && command != CliCommand::List &&
           command != CliCommand::History && command != CliCommand::None;
}

// Why option, which command does not take, is refused: the commands it belongs to, or why it
// does not go with this one.
std::string MisplacedOption(const CLI::App& app, const std::string& option, CliCommand command) {
    // Answered first because station is itself a device command, and naming the owners of --jobs
    // or --trace would not tell the user why this one is left out.
    if (command == CliCommand::Station && (option == "--jobs" || option == "--trace"))
        return option + " does not go with station" +
               (option == "--jobs" ? ": every slot runs on its own" : "");
    std::vector<const CommandName*> owners;
    // Both start as true and are cleared by the first command of their kind that lacks the option.
    // --targets is on every device command and gets the device wording, --base is on every command
    // that reads firmware and gets the file wording, and --rounds is on neither set in full, so
    // its owners are named one by one.
    bool everyDevice = true, everyFile = true;
    for (const auto& entry : COMMANDS) {
        const CLI::App* sub = CommandApp(app, entry.name);
        bool takes = sub && sub->get_option_no_throw(option) != nullptr;
        if (takes)
            owners.push_back(&entry);
        if (IsDeviceCommand(entry.command) && !takes)
            everyDevice = false;
        if (CommandNeedsFile(entry.command) && !takes)
            everyFile = false;
    }
    // history's --serial-number (a board's number) is another option of the same name.
    if (std::any_of(owners.begin(), owners.end(),
                    [](auto* o) { return o->command != CliCommand::History; }))
        owners.erase(std::remove_if(owners.begin(), owners.end(),
                                    [](auto* o) { return o->command == CliCommand::History; }),
                     owners.end());
    std::string text = option + " belongs to ";
    if (everyDevice) {
        text += "a device command (version, erase, program, verify, flash, run, station)";
        if (command == CliCommand::List)
            text += "; list takes --usb VID:PID only";
        return text;
    }
    if (everyFile)
        return text + "a command that reads a file (info, program, verify, flash, station)";
    // There are seven device commands and an option on all of them has returned above. Six owners
    // here therefore means all but station, as with --jobs.
    bool device = !owners.empty() && std::all_of(owners.begin(), owners.end(), [](auto* o) {
        return IsDeviceCommand(o->command);
    });
    if (device && owners.size() >= 6)
        return text + "a device command (version, erase, program, verify, flash, run)";
    text += "the ";
    // Joins the names as a sentence does: nothing before the first, "and" before the last and a
    // comma between the others. The owners program, flash and station give "the program, flash and
    // station commands".
    for (size_t k = 0; k < owners.size(); ++k)
        text += std::string(k == 0                   ? ""
                            : k + 1 == owners.size() ? " and "
                                                     : ", ") +
                owners[k]->name;
    return text + (owners.size() == 1 ? " command" : " commands");
}

} // namespace

// Decides whether a command gets the firmware FILE options here, and in main.cpp whether a run
// loads an image and whether a result without one counts as refused. history takes FILE arguments
// too, but those are results files, so it is not listed.
bool CommandNeedsFile(CliCommand command) {
    return command == CliCommand::Info || command == CliCommand::Program ||
           command == CliCommand::Verify || command == CliCommand::Flash ||
           command == CliCommand::Station;
}

const char* CommandName(CliCommand command) {
    for (const auto& entry : COMMANDS)
        if (entry.command == command)
            return entry.name;
    // Reached for a value with no row in the table, such as CliCommand::None.
    return "";
}

namespace {

// FILE as its stem and its extension ("Spur.txt": "Spur", ".txt"); a name with no dot after its
// first character, or one that ends in a dot, has none.
std::pair<std::string, std::string> SplitExtension(const std::string& file) {
    const size_t slash = file.find_last_of("/\\");
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = file.rfind('.');
    // The test against base covers two cases. In "logs.d/trace" the last dot lies in the folder's
    // name, before base, and in ".log" it is the first character of the name itself. Both are
    // returned whole, without an extension.
    if (dot == std::string::npos || dot <= base || dot + 1 == file.size())
        return {file, ""};
    return {file.substr(0, dot), file.substr(dot)};
}

// The target's name as a piece of a file name on every system.
std::string TargetFilePiece(const DeviceTarget& target) {
    std::string name = target.Name();
    for (char& c : name)
        if (std::strchr(":/\\?*<>|\"", c))
            c = '_';
    return name;
}

} // namespace

// Puts the target before the extension so that the file keeps its type. It knows of one target
// only and cannot see a clash; for several targets TraceFilesFor gives names that differ.
std::string TraceFileFor(const std::string& file, const DeviceTarget& target) {
    auto [stem, extension] = SplitExtension(file);
    return stem + "." + TargetFilePiece(target) + extension;
}

std::vector<std::string> TraceFilesFor(const std::string& file,
                                       const std::vector<DeviceTarget>& targets) {
    // The place in the run goes before the extension too; the extension is the same for all,
    // so names collide exactly when their stems do.
    auto [stem, extension] = SplitExtension(file);
    // Holds one stem for each target in the targets' order, and the result keeps that order, so
    // files[k] belongs to targets[k]. The loop below fills this list and counts how often each
    // stem occurs in one step.
    std::vector<std::string> stems;
    std::map<std::string, int> uses;
    for (const auto& target : targets)
        ++uses[stems.emplace_back(stem + "." + TargetFilePiece(target))];
    // Stems used once are reserved before any number is handed out, so a numbered name can never
    // take one of them.
    std::set<std::string> taken;
    for (const auto& [name, count] : uses)
        if (count == 1)
            taken.insert(name);
    std::vector<std::string> files;
    for (size_t k = 0; k < targets.size(); ++k) {
        std::string name = stems[k];
        // Every target that shares a stem gets its place, the first one included. With the stems
        // t.a, t.a and t.a.2, the last is unique and reserved. The first becomes t.a.1, the second
        // tries t.a.2, finds it taken and becomes t.a.2.2, and the third stays t.a.2.
        if (uses[name] > 1) {
            name += "." + std::to_string(k + 1);
            while (!taken.insert(name).second)
                name += "." + std::to_string(k + 1);
        }
        files.push_back(name + extension);
    }
    return files;
}

// The options each command takes, set up command by command. The values go into one
// CliOptions, as only one command runs; text values that need more than CLI11's checks are kept
// here until the command line is read.
struct CommandValues {
    std::string baseText, formatText, serialText, serialStartText, onResultText, httpText;
    std::vector<std::string> httpHosts;
    std::string historySerialText, sinceText, untilText;
    // A std::map because its entries stay where they are when others are added. CLI11 holds
    // references into them, and a container that moved its elements would leave those dangling.
    std::map<std::string, TargetOptions> links; // the link options of each command, by its name
};

void AddOutputOptions(CLI::App& sub, CliOptions& o) {
    sub.add_flag("--json", o.json, "JSON Lines on standard output, human text on stderr");
    sub.add_flag("-q,--quiet", o.quiet, "no progress display");
}

void AddFileOptions(CLI::App& sub, CliOptions& o, CommandValues& v) {
    // ParseCommandLine looks for the word FILE in CLI11's message about a missing required
    // argument, so renaming this positional also changes which error the user sees.
    sub.add_option("FILE", o.files,
                   "firmware files: Intel HEX, S-record, ELF, or a raw binary with\n"
                   "--base; several are merged into one image in their order")
        ->required();
    sub.add_option("--base", v.baseText,
                   "the address a raw binary FILE is placed at, as 0x1D000000 (Intel\n"
                   "HEX, S-record and ELF files carry their own)")
        ->type_name("ADDR");
    sub.add_option("--format", v.formatText,
                   "read every FILE as this format: ihex, srec, elf or binary (default:\n"
                   "told by each file's content)")
        ->type_name("FORMAT");
}

void AddSerialNumberOptions(CLI::App& sub, CliOptions& o, CommandValues& v) {
    sub.add_option("--serial-number", v.serialText,
                   "write each board's own number at ADDR, WIDTH bytes (1, 2, 4 or 8;\n"
                   "default 4) little-endian, taken from --serial-number-file")
        ->type_name("ADDR[:WIDTH]");
    sub.add_option("--serial-number-file", o.serialFile,
                   "(with --serial-number) the counter: one decimal number, the next to\n"
                   "hand out; locked while numbers are taken, rewritten atomically")
        ->type_name("FILE");
    sub.add_option("--serial-number-start", v.serialStartText,
                   "(with --serial-number) the first number when the counter file is absent")
        ->type_name("N");
}

void AddFlashOptions(CLI::App& sub, CliOptions& o) {
    // Range includes both ends. The check uses MAX_FLASH_ROUNDS while the 20 and the default of 3
    // in the help are typed out, so they have to be kept in step by hand.
    sub.add_option("--rounds", o.rounds,
                   "at most N rounds of erase, program and verify, 1 to 20 (default 3;\n"
                   "1: a single pass); a round that fails verification, loses the\n"
                   "device's answers or may leave stray data is followed by another")
        ->type_name("N")
        ->check(CLI::Range(1, MAX_FLASH_ROUNDS));
    sub.add_flag("--run", o.runAfter, "start the application after a verified flash");
}

// The link options and --targets: which devices a command talks to.
void AddDeviceOptions(CLI::App& sub, CliOptions& o, CommandValues& v) {
    // Creates the command's entry in links. ParseCommandLine finds it again under the same name
    // after parsing.
    AddTargetOptions(sub, v.links[sub.get_name()]);
    sub.add_option("--targets", o.targetsFile, "read targets from FILE, one a line")
        ->type_name("FILE");
}

// A device command that runs on several targets at once, each in a worker process.
void AddRunOptions(CLI::App& sub, CliOptions& o) {
    sub.add_option("--jobs", o.jobs, "run at most N targets at once, 1 to 1000 (default: all)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000));
    sub.add_option("--trace", o.trace,
                   "write every frame sent and received to FILE, one a line ('-':\n"
                   "standard error); with several targets, one file each, the\n"
                   "target's name before the extension: t.log gives t.<target>.log")
        ->type_name("FILE");
    // An empty group hides the option from the help. It is still registered, so FirstUnknownWord
    // and CLI11 accept it on a worker's command line.
    sub.add_flag("--worker", o.worker)->group(""); // set by a parent for its workers
}

// history's filters, checked.
bool ParseHistoryOptions(const CLI::App& sub, const CommandValues& v, HistoryQuery& h,
                         std::string& error) {
    if (Given(sub, "--serial-number")) {
        const std::string& text = v.historySerialText;
        errno = 0;
        char* stop = nullptr;
        h.serialNumber = std::strtoull(text.c_str(), &stop, 10);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
            errno != 0) {
            error = "bad --serial-number '" + VisibleWord(text) +
                    "' (history takes the board's number, in decimal)";
            return false;
        }
        h.serialGiven = true;
    }
    for (auto [option, text, given, time] :
         {std::tuple{"--since", &v.sinceText, &h.sinceGiven, &h.since},
          std::tuple{"--until", &v.untilText, &h.untilGiven, &h.until}}) {
        if (!Given(sub, option))
            continue;
        if (!ParseIsoTime(*text, *time)) {
            error = std::string("bad ") + option + " '" + VisibleWord(*text) +
                    "' (expected a UTC time such as 2026-12-18 or 2026-12-18T10:30:00Z)";
            return false;
        }
        *given = true;
    }
    // --until is a bound the boards' starts stay below: past the day a date names, else past
    // the millisecond.
    // The clock's last instant (a time past its range) stays the last.
    if (h.untilGiven && h.until != std::chrono::system_clock::time_point::max())
        h.until += v.untilText.size() == 10
                       ? std::chrono::system_clock::duration(std::chrono::hours(24))
                       : std::chrono::system_clock::duration(std::chrono::milliseconds(1));
    if (Given(sub, "--status")) {
        BoardStatus status;
        if (!StatusFromName(h.status, status)) {
            error = "bad --status '" + VisibleWord(h.status) +
                    "' (expected ok, verification-failed, no-response, error, unrecorded or "
                    "refused)";
            return false;
        }
    }
    for (char& c : h.firmware)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (Given(sub, "--firmware") &&
        (h.firmware.empty() || h.firmware.size() > 64 ||
         h.firmware.find_first_not_of("0123456789abcdef") != std::string::npos)) {
        error = "bad --firmware '" + VisibleWord(h.firmware) +
                "' (expected the start of a SHA-256, 1 to 64 hex digits)";
        return false;
    }
    return true;
}

// The production record: where each result is kept, and the station and operator it names.
void AddRecordOptions(CLI::App& sub, CliOptions& o) {
    sub.add_option("--results", o.results,
                   "append each board's result and the run's summary to FILE, one JSON\n"
                   "line each, on the disk before the board is reported done; several\n"
                   "runs may share FILE ('tarvel-flash history' reads it)")
        ->type_name("FILE");
    sub.add_option("--station-id", o.stationId, "name this station in every result line")
        ->type_name("NAME");
    sub.add_option("--operator", o.operatorName, "name the operator in every result line")
        ->type_name("NAME");
}

bool RecordNameOk(const std::string& option, const std::string& value, std::string& error) {
    if (RecordNameOk(value))
        return true;
    error = "bad " + option + " '" + VisibleWord(value) + "' (expected " + RECORD_NAME_RULE + ")";
    return false;
}

void AddCommandOptions(CLI::App& sub, CliCommand command, CliOptions& o, CommandValues& v) {
    AddOutputOptions(sub, o);
    if (CommandNeedsFile(command))
        AddFileOptions(sub, o, v);
    switch (command) {
    case CliCommand::Info:
        sub.add_option("--write-image", o.imageOut,
                       "also write the flash window 0x9D000000..0x9D4FFFFF as the file fills\n"
                       "it (5 MiB, 0xFF where no data) to OUT")
            ->type_name("OUT");
        return;
    case CliCommand::List: {
        TargetOptions& t = v.links[sub.get_name()];
        t.usb = AddUsbOption(
            sub, t, "list the HID devices with these ids (default " + DEFAULT_USB_IDS + ")",
            "VID:PID");
        sub.add_flag("--all", o.listAll, "every HID device, whatever its ids");
        return;
    }
    case CliCommand::History: {
        HistoryQuery& h = o.history;
        sub.add_option("FILE", h.files, "results files or --json output ('-': standard input)")
            ->required();
        sub.add_option("--serial-number", v.historySerialText, "the board with serial number N")
            ->type_name("N");
        sub.add_option("--target", h.target, "boards flashed on this target or station slot")
            ->type_name("TARGET");
        sub.add_option("--since", v.sinceText,
                       "boards started at TIME or later (UTC: 2026-12-18,\n"
                       "2026-12-18T10:30, 2026-12-18T10:30:00.000Z, or with +hh:mm)")
            ->type_name("TIME");
        sub.add_option("--until", v.untilText,
                       "boards started at TIME or before (a date: that whole day)")
            ->type_name("TIME");
        sub.add_option("--status", h.status,
                       "ok, verification-failed, no-response, error, unrecorded or refused\n"
                       "(a run refused before its board was touched, in --json output)")
            ->type_name("STATUS");
        sub.add_option("--run", h.run, "boards of the run whose id begins with ID")
            ->type_name("ID");
        sub.add_option("--firmware", h.firmware,
                       "boards whose image or a firmware file has a SHA-256 beginning\n"
                       "with PREFIX")
            ->type_name("SHA256-PREFIX");
        sub.add_flag("--summary", h.summary,
                     "boards, passed, failed and yield, in all and per station");
        return;
    }
    case CliCommand::Station:
        AddDeviceOptions(sub, o, v);
        AddRecordOptions(sub, o);
        AddSerialNumberOptions(sub, o, v);
        AddFlashOptions(sub, o);
        sub.add_option("--boards", o.boards, "stop after N boards in all")
            ->type_name("N")
            ->check(CLI::Range(1, 1000000));
        sub.add_option("--http", v.httpText,
                       "serve the station's page, its live state, /metrics and /results\n"
                       "(read-only) on PORT of 127.0.0.1, or on ADDR:PORT (0.0.0.0: every\n"
                       "address of this computer)")
            ->type_name("[ADDR:]PORT");
        sub.add_option("--http-host", v.httpHosts,
                       "also answer requests to the page that name NAME (this computer's name\n"
                       "on the line's network, say); without, only the address listened on\n"
                       "(and localhost) is answered. Repeatable")
            ->type_name("NAME");
        sub.add_option("--on-result", v.onResultText,
                       "after each board, run COMMAND with its ARGS (split as a targets file\n"
                       "line is, see tarvel-flash --help; never through a shell), with\n"
                       "TARVEL_SLOT, TARVEL_RESULT,\n"
                       "TARVEL_SECONDS and TARVEL_SERIAL_NUMBER in its environment; it gets\n"
                       "10 s")
            ->type_name("'COMMAND [ARGS]'");
        return;
    default:
        AddDeviceOptions(sub, o, v);
        AddRunOptions(sub, o);
        AddRecordOptions(sub, o);
        if (command == CliCommand::Program || command == CliCommand::Flash)
            AddSerialNumberOptions(sub, o, v);
        if (command == CliCommand::Flash)
            AddFlashOptions(sub, o);
        return;
    }
}

// The address part is read as --udp reads its own (A.B.C.D or localhost).
bool ParseHttpListen(const std::string& text, HttpListen& listen, std::string& why) {
    const size_t colon = text.rfind(':');
    const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(portText) > 65535) {
        why = "expected PORT or ADDR:PORT (ADDR an IPv4 address of this computer, PORT 0..65535)";
        return false;
    }
    HttpListen parsed;
    parsed.port = static_cast<int>(std::stoul(portText));
    if (colon != std::string::npos) {
        uint32_t address = 0;
        uint16_t ignored = 0;
        if (!ParseUdpTarget(text.substr(0, colon) + ":1", address, ignored)) {
            why = "expected PORT or ADDR:PORT (ADDR an IPv4 address of this computer, such as "
                  "127.0.0.1 or 0.0.0.0 for all of them)";
            return false;
        }
        char dotted[16];
        parsed.address = FormatDottedQuad(address, dotted);
    }
    listen = parsed;
    return true;
}

bool HttpHostNameOk(const std::string& name) {
    return !name.empty() && name.size() <= 253 && name.front() != '-' && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
           });
}

ParseOutcome ParseCommandLine(int argc, char** argv, CliOptions& options, std::string& error) {
    CLI::App app(
        "Flashes firmware (Intel HEX, S-record, ELF or a raw binary) through the device's\n"
        "resident bootloader: one board, many at once, or a production station with\n"
        "serial numbers.",
        "tarvel-flash");
    // The same words on every system: "/x" is a path, never an option (as CLI11 reads it on
    // Windows by default), so a file such as /tmp/fw.hex or \\.\COM12 means what it says.
    app.allow_windows_style_options(false);
    app.footer(Footer());
    // The options most commands share, for the help: each command takes its own
    // ('tarvel-flash COMMAND --help'), and every option may stand before the command too.
    CommandValues values;
    TargetOptions shown;
    AddTargetOptions(app, shown);
    app.add_option("--targets", options.targetsFile, "read targets from FILE, one a line")
        ->type_name("FILE");
    AddOutputOptions(app, options);
    app.set_version_flag("--version", VERSION_TEXT);
    for (const auto& entry : COMMANDS) {
        CLI::App* sub = app.add_subcommand(entry.name, entry.help);
        sub->allow_windows_style_options(false);
        sub->allow_extras(); // told below, as the commands they belong to
        sub->callback([&options, command = entry.command] { options.command = command; });
        AddCommandOptions(*sub, entry.command, options, values);
    }
    app.require_subcommand(1, 1);

    std::vector<std::string> args = NormaliseUsbArguments(argc, argv);
    // Help the ways tools offer it: -? and /? (as Windows tools take it), and "help [COMMAND]".
    for (std::string& arg : args)
        if (arg == "-?" || arg == "/?")
            arg = "--help";
    if (auto first = std::find_if(args.begin(), args.end(),
                                  [](const std::string& a) { return a.empty() || a[0] != '-'; });
        first != args.end() && *first == "help") {
        if (first + 1 != args.end() && !(first + 1)->empty() && (first + 1)->front() != '-')
            args.erase(first); // "help flash": flash's own help
        else
            *first = "--help";
        args.push_back("--help");
    }
    // Version and help are answered whatever else the line holds.
    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        std::puts(VERSION_TEXT);
        return ParseOutcome::Exit0;
    }
    const bool help = std::any_of(args.begin(), args.end(),
                                  [](const std::string& a) { return a == "--help" || a == "-h"; });
    size_t commandAt = args.size();
    {
        std::vector<std::string> commands;
        for (const auto& entry : COMMANDS)
            commands.push_back(entry.name);
        error = OneLine(FirstUnknownWord(args, KnownOptions(app), commands, commandAt));
        if (!error.empty() && !help)
            return ParseOutcome::Usage;
        error.clear();
    }
    // What stands before the command is the command's too.
    if (commandAt < args.size())
        std::rotate(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(commandAt),
                    args.begin() + static_cast<std::ptrdiff_t>(commandAt) + 1);
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        // A command's help names it as it is typed: "Usage: tarvel-flash flash ...".
        const std::string text = app.get_subcommands().empty()
                                     ? app.help()
                                     : app.get_subcommands()[0]->help(app.get_name());
        std::fputs(text.c_str(), stdout);
        return ParseOutcome::Exit0;
    } catch (const CLI::RequiredError& e) {
        if (app.get_subcommands().empty())
            error = "no command given";
        else if (std::string(e.what()).find("FILE") != std::string::npos)
            error = "this command needs a hex FILE";
        else
            error = OneLine(e.what());
        return ParseOutcome::Usage;
    } catch (const CLI::ParseError& e) {
        error = OneLine(e.what());
        return ParseOutcome::Usage;
    }
    const CLI::App& sub = *app.get_subcommands()[0];
    TargetOptions& t = values.links[sub.get_name()];
    if (!options.files.empty())
        options.file = options.files.front();
    // The targets first: a refused run still names them in its results.
    if (!CollectTargets(sub, t, options.targets, error))
        return ParseOutcome::Usage;
    for (const std::string& word : sub.remaining()) {
        if (word.size() > 1 && word[0] == '-') {
            error = MisplacedOption(app, word.substr(0, word.find('=')), options.command);
            return ParseOutcome::Usage;
        }
        error = "'" + VisibleWord(word) + "' is not expected here";
        return ParseOutcome::Usage;
    }
    if (options.command != CliCommand::History &&
        !ParseFirmwareOptions(sub, options, values.baseText, values.formatText, values.serialText,
                              values.serialStartText, error))
        return ParseOutcome::Usage;
    const bool device = IsDeviceCommand(options.command);
    if (options.command == CliCommand::History &&
        !ParseHistoryOptions(sub, values, options.history, error))
        return ParseOutcome::Usage;
    options.history.json = options.json;
    if ((Given(sub, "--station-id") && !RecordNameOk("--station-id", options.stationId, error)) ||
        (Given(sub, "--operator") && !RecordNameOk("--operator", options.operatorName, error)))
        return ParseOutcome::Usage;
    if (Given(sub, "--results") && options.results.empty()) {
        error = "--results needs a FILE";
        return ParseOutcome::Usage;
    }
    if (Given(sub, "--http")) {
        std::string why;
        if (!ParseHttpListen(values.httpText, options.http, why)) {
            error = "bad --http '" + VisibleWord(values.httpText) + "': " + why;
            return ParseOutcome::Usage;
        }
        options.httpGiven = true;
    }
    if (Given(sub, "--http-host")) {
        if (!options.httpGiven) {
            error = "--http-host names the page of --http: give --http too";
            return ParseOutcome::Usage;
        }
        for (const std::string& name : values.httpHosts)
            if (!HttpHostNameOk(name)) {
                error = "bad --http-host '" + VisibleWord(name) +
                        "' (expected a host name of letters, digits, '-' and '.', or an IPv4 "
                        "address)";
                return ParseOutcome::Usage;
            }
        options.http.hostNames = values.httpHosts;
    }
    if (Given(sub, "--on-result")) {
        std::string why;
        if (!SplitWords(values.onResultText, options.onResult, why)) {
            error = "bad --on-result: " + why;
            return ParseOutcome::Usage;
        }
        if (options.onResult.empty()) {
            error = "--on-result needs a COMMAND";
            return ParseOutcome::Usage;
        }
    }
    if (Given(sub, "--usb") && options.command == CliCommand::List &&
        std::any_of(options.targets.begin(), options.targets.end(), [](const DeviceTarget& u) {
            return !u.usbSerial.empty() || !u.usbPath.empty() || !u.usbPort.empty();
        })) {
        error = "list takes --usb VID:PID (the ids to list), not a device";
        return ParseOutcome::Usage;
    }
    if (Given(sub, "--baud") && !Given(sub, "--serial")) {
        error = "--baud applies to the --serial targets of the command line, and none is given "
                "(a targets file line takes its own --baud)";
        return ParseOutcome::Usage;
    }
    const bool linkGiven = !options.targets.empty();
    if (!options.targetsFile.empty() &&
        !ReadTargetsFile(options.targetsFile, options.targets, error))
        return ParseOutcome::Usage;
    // The default link only when the command names no link at all.
    if (device && !linkGiven && options.targetsFile.empty())
        options.targets.push_back(DeviceTarget::Default());
    if (options.trace == "-" && options.targets.size() > 1) {
        error = "--trace - writes one target's frames; with several targets give a FILE (each "
                "target gets its own, t.log giving t.<target>.log)";
        return ParseOutcome::Usage;
    }
    return ParseOutcome::Run;
}

} // namespace tarvel
