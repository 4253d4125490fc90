#include "cli/options.h"

#include "session/firmware_load.h"
#include "session/serial_counter.h"

#include "cli/console.h"
#include "image/hex_check.h"
#include "tarvel_version.h"
#include "transport/ipv4.h"
#include "transport/serial_link.h"
#include "transport/serial_port.h"
#include "transport/usb_ids.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace tarvel {

namespace {

const std::string DEFAULT_USB_IDS = UsbIdsText(DEFAULT_VENDOR_ID, DEFAULT_PRODUCT_ID);

// "9600, 19200, 38400, 57600 or 115200": the rates a serial link takes.
std::string BaudRateList() {
    std::string list;
    for (int k = 0; k < SERIAL_BAUD_COUNT; ++k)
        list += (k == 0                       ? ""
                 : k + 1 == SERIAL_BAUD_COUNT ? " or "
                                              : ", ") +
                std::to_string(SERIAL_BAUD_RATES[k]);
    return list;
}

// "3 x 5000 ms": how often a request is sent and how long each attempt waits.
std::string Attempts(const RequestValues& request) {
    return std::to_string(request.attempts) + " x " + std::to_string(request.intervalMs) + " ms";
}

struct CommandName {
    const char* name;
    CliCommand command;
    const char* help;
};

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
};

constexpr const char* FOOTER_TARGETS =
    "as in a shell; blank lines and '#' comments are allowed; a file without a target is\n"
    "refused. --baud applies to every --serial of the command line. One device named twice\n"
    "(a by-id name and its node, a serial number and its hidraw node) is refused, and so is a\n"
    "device that another tarvel-flash on this host is using.\n"
    "\n";

constexpr const char* FOOTER_OUTPUT =
    "\n"
    "--json: standard output carries JSON Lines only (progress, result and summary events;\n"
    "info prints one object); see the README for the schema.\n"
    "\n"
    "Exit status: 0 success (every target); 1 a device did not answer or verification failed;\n"
    "2 usage, file or link errors, or a target that ended in an error. Several targets: the\n"
    "worst of their codes.";

// The help's closing text, with serial ports written as this system writes them.
std::string Footer() {
    return std::string(
               "Targets: a device command runs on every target given, all at once (--jobs caps "
               "how many),\neach in a process of its own. --targets FILE reads one target a "
               "line, written as on the\ncommand line ('--udp 127.0.0.1:5001', '--serial ") +
           Remedies().portExample + " --baud 57600') and quoted\n" + FOOTER_TARGETS +
           "Every device command first connects: the version request is sent up to " +
           std::to_string(REQUEST_CONNECT.attempts) + " times,\n" +
           std::to_string(REQUEST_CONNECT.intervalMs) + " ms apart. Erase and verify wait " +
           Attempts(REQUEST_ERASE) + ", program alone " + Attempts(REQUEST_PROGRAM) +
           ", program\nwithin flash " + Attempts(REQUEST_CHAIN_PROGRAM) +
           " per batch of records. The hex file (or '-', standard input) is\n"
           "read once; a damaged one is refused before any device is touched, with one line per\n"
           "fault (FILE:LINE: what is wrong).\n" +
           FOOTER_OUTPUT;
}

// The link options, as the command line and each line of a targets file take them.
struct TargetOptions {
    CLI::Option* udp = nullptr;
    CLI::Option* serial = nullptr;
    CLI::Option* baud = nullptr;
    CLI::Option* usb = nullptr;
    std::vector<std::string> udpValues, serialValues, baudValues, usbValues;
};

// A link option that may be given several times; each value is checked as a targets file line
// checks it (TargetValueError).
CLI::Option* AddLinkOption(CLI::App& app, const char* name, std::vector<std::string>& values,
                           const std::string& help, const std::string& typeName) {
    return app.add_option(name, values, help)
        ->type_name(typeName)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check([option = std::string(name)](const std::string& value) {
            return TargetValueError(option, value);
        });
}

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
    t.usb = AddLinkOption(app, "--usb", t.usbValues,
                          "the bootloader as a USB HID device (default " + DEFAULT_USB_IDS +
                              "); SERIAL\n"
                              "picks one of several by its USB serial number, port=PORT the one\n"
                              "plugged into that USB port, " +
                              std::string(Remedies().usbPath) +
                              "\nexactly that device ('tarvel-flash list' shows them)",
                          "[VID:PID[:SERIAL]|port=PORT|" + std::string(Remedies().usbPath) + "]")
                ->expected(0, 1)
                ->allow_extra_args(false)
                ->default_str(DEFAULT_USB_IDS);
}

// The targets in the order their options were given. A --baud applies to every serial target;
// it may be given once.
bool CollectTargets(const CLI::App& app, const TargetOptions& t, std::vector<CliTarget>& targets,
                    std::string& error) {
    size_t udp = 0, serial = 0, usb = 0;
    for (const CLI::Option* option : app.parse_order()) {
        CliTarget target = CliTarget::Default();
        if (option == t.udp) {
            ParseUdpTarget(t.udpValues.at(udp++), target.udpAddress, target.udpPort);
        } else if (option == t.serial) {
            target.linkType = LINK_SERIAL;
            ParseSerialPort(t.serialValues.at(serial++), target.comPortIndex, target.serialPath);
        } else if (option == t.usb) {
            target.linkType = LINK_USB;
            const std::string& ids = usb < t.usbValues.size() ? t.usbValues[usb] : DEFAULT_USB_IDS;
            ++usb;
            ParseUsbDevice(ids.empty() ? DEFAULT_USB_IDS : ids, target);
        } else {
            continue;
        }
        targets.push_back(target);
    }
    if (t.baudValues.size() > 1) {
        error = "--baud given more than once: it applies to every --serial (a targets file line "
                "may set its own)";
        return false;
    }
    if (t.baudValues.size() == 1) {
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
    std::vector<std::string> args;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "--usb" && (k + 1 >= argc || !IsUsbValue(argv[k + 1])))
            arg = std::string("--usb=") + DEFAULT_USB_IDS;
        args.push_back(arg);
    }
    return args;
}

// Options that belong to another command than the one given.
const char* MisplacedOption(const CliOptions& o) {
    bool device = o.command != CliCommand::Info && o.command != CliCommand::List;
    bool station = o.command == CliCommand::Station;
    if (o.runAfter && o.command != CliCommand::Flash && !station)
        return "--run belongs to the flash and station commands";
    if (o.boards > 0 && !station)
        return "--boards belongs to the station command";
    if (!o.onResult.empty() && !station)
        return "--on-result belongs to the station command";
    if (station && o.jobs > 0)
        return "--jobs does not go with station: every slot runs on its own";
    if (station && !o.trace.empty())
        return "--trace does not go with station";
    if (o.listAll && o.command != CliCommand::List)
        return "--all belongs to the list command";
    if (!o.trace.empty() && !device)
        return "--trace belongs to a device command (version, erase, program, verify, flash, run)";
    if (!o.imageOut.empty() && o.command != CliCommand::Info)
        return "--write-image belongs to the info command";
    return nullptr;
}

// --base and the serial number options: their values, and the commands they belong to.
bool ParseFirmwareOptions(const CLI::App& app, CliOptions& o, const std::string& baseText,
                          const std::string& serialText, const std::string& startText,
                          std::string& error) {
    const bool serialCommand = o.command == CliCommand::Program || o.command == CliCommand::Flash ||
                               o.command == CliCommand::Station;
    if (app.count("--base") > 0) {
        if (!CommandNeedsFile(o.command)) {
            error = "--base belongs to a command that reads a file (info, program, verify, flash, "
                    "station)";
            return false;
        }
        if (!ParseAddress(baseText, o.base)) {
            error =
                "bad --base '" + VisibleWord(baseText) + "' (expected an address, e.g. 0x1D000000)";
            return false;
        }
        o.baseGiven = true;
    }
    const bool anySerial = app.count("--serial-number") + app.count("--serial-number-file") +
                               app.count("--serial-number-start") >
                           0;
    if (!anySerial)
        return true;
    if (!serialCommand) {
        error = "--serial-number belongs to the program, flash and station commands";
        return false;
    }
    if (app.count("--serial-number") == 0) {
        error = "--serial-number-file and --serial-number-start need --serial-number ADDR";
        return false;
    }
    std::string address = serialText;
    size_t colon = serialText.find(':');
    if (colon != std::string::npos) {
        address = serialText.substr(0, colon);
        std::string width = serialText.substr(colon + 1);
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
    if (o.serialFile.empty()) {
        error =
            "--serial-number needs --serial-number-file FILE, the counter it takes numbers from";
        return false;
    }
    if (app.count("--serial-number-start") > 0) {
        if (!ParseDecimal(startText, o.serialStart)) {
            error = "bad --serial-number-start '" + VisibleWord(startText) +
                    "' (expected a decimal number)";
            return false;
        }
        o.serialStartGiven = true;
    }
    o.serialGiven = true;
    return true;
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// The long and short names of app's options, and which of them take a value.
struct KnownOptions {
    std::vector<std::string> names;
    std::set<std::string> flags;

    explicit KnownOptions(const CLI::App& app) {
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
    bool Knows(const std::string& name) const {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

std::string UnknownOption(const std::string& word, const KnownOptions& known) {
    std::string text = "unknown option '" + VisibleWord(word) + "'";
    std::vector<std::string> candidates;
    for (const auto& name : known.names)
        if (name.size() > 2) // long names only
            candidates.push_back(name);
    std::string nearest = NearestWord(word, candidates);
    return nearest.empty() ? text : text + " (did you mean '" + nearest + "'?)";
}

// The first word of args (in order) that is no known option, or a first bare word that is no
// command, told as a misuse with the nearest known word; "" when there is none.
std::string FirstUnknownWord(const std::vector<std::string>& args, const KnownOptions& known,
                             const std::vector<std::string>& commands) {
    bool commandSeen = false;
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
        if (std::find(commands.begin(), commands.end(), arg) == commands.end()) {
            std::string nearest = NearestWord(arg, commands);
            return "unknown command '" + VisibleWord(arg) + "'" +
                   (nearest.empty() ? std::string(" (commands: info, list, version, erase, "
                                                  "program, verify, flash, run, station)")
                                    : " (did you mean '" + nearest + "'?)");
        }
    }
    return {};
}

} // namespace

// Splits a line into words as a shell does: blanks separate words; '...' keeps what it holds
// as it stands; "..." too, except that \" and \\ stand for " and \; outside quotes a backslash
// keeps the next character; '#' at the start of a word begins a comment. False on an open quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    std::string word;
    bool inWord = false;
    for (size_t k = 0; k < line.size(); ++k) {
        char c = line[k];
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == '\'' || c == '"') {
            size_t close = k + 1;
            for (; close < line.size() && line[close] != c; ++close) {
                if (c == '"' && line[close] == '\\' && close + 1 < line.size() &&
                    (line[close + 1] == '"' || line[close + 1] == '\\'))
                    ++close;
                word += line[close];
            }
            if (close >= line.size()) {
                error = std::string("a quote ") + c + " is not closed";
                return false;
            }
            k = close;
            inWord = true;
        } else if (c == '\\' && k + 1 < line.size()) {
            word += line[++k];
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return true;
}

std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates) {
    // Optimal string alignment distance: insertions, deletions, substitutions and swaps of
    // neighbours each count one.
    auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i)
            d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j)
            d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j) {
                size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[a.size()][b.size()];
    };
    std::string best;
    size_t bestDistance = 3;
    for (const auto& candidate : candidates) {
        size_t dist = distance(word, candidate);
        if (dist < bestDistance && dist < word.size()) {
            best = candidate;
            bestDistance = dist;
        }
    }
    return best;
}

std::string VisibleWord(const std::string& word) {
    std::string out;
    char escape[16];
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    size_t n = word.size();
    for (size_t k = 0; k < n;) {
        unsigned c = p[k];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++k;
            continue;
        }
        // A UTF-8 character: shown as it is unless it is a blank or a mark that shows nothing.
        uint32_t code = 0;
        size_t bytes = c < 0x80 ? 0 : DecodeUtf8(word.data() + k, n - k, code);
        if (bytes == 0) { // a control byte, or no character
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
            ++k;
            continue;
        }
        bool invisible = code == 0xA0 || code == 0xAD || (code >= 0x2000 && code <= 0x200F) ||
                         (code >= 0x2028 && code <= 0x202F) || (code >= 0x205F && code <= 0x2064) ||
                         code == 0x3000 || code == 0xFEFF || (code >= 0x80 && code < 0xA0);
        if (invisible) {
            std::snprintf(escape, sizeof escape, "\\u%04X", code);
            out += escape;
        } else {
            out.append(word, k, bytes);
        }
        k += bytes;
    }
    return out;
}

std::string QuoteWord(const std::string& word) {
    bool plain = !word.empty() && word.find_first_of(" \t\r'\"\\#") == std::string::npos;
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool CommandNeedsFile(CliCommand command) {
    return command == CliCommand::Info || command == CliCommand::Program ||
           command == CliCommand::Verify || command == CliCommand::Flash ||
           command == CliCommand::Station;
}

const char* CommandName(CliCommand command) {
    for (const auto& entry : COMMANDS)
        if (entry.command == command)
            return entry.name;
    return "";
}

std::string TraceFileFor(const std::string& file, const CliTarget& target) {
    std::string name = target.Name();
    for (char& c : name)
        if (c == ':' || c == '/')
            c = '_';
    return file + "." + name;
}

std::vector<std::string> TraceFilesFor(const std::string& file,
                                       const std::vector<CliTarget>& targets) {
    std::vector<std::string> files;
    std::map<std::string, int> uses;
    for (const auto& target : targets)
        ++uses[TraceFileFor(file, target)];
    std::set<std::string> taken;
    for (const auto& [name, count] : uses)
        if (count == 1)
            taken.insert(name);
    for (size_t k = 0; k < targets.size(); ++k) {
        std::string name = TraceFileFor(file, targets[k]);
        if (uses[name] > 1) {
            name += "." + std::to_string(k + 1);
            while (!taken.insert(name).second)
                name += "." + std::to_string(k + 1);
        }
        files.push_back(name);
    }
    return files;
}

bool ReadTargetsFile(const std::string& path, std::vector<CliTarget>& targets, std::string& error) {
    const std::string empty = path + ": no targets in it";
    std::error_code status;
    // The path is UTF-8 on every system (a Windows path object is wide).
    const std::filesystem::path file(
        std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
    if (std::filesystem::is_directory(file, status)) {
        error = empty + " (it is a directory)";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = empty + " (cannot read it: " + std::strerror(errno) + ")";
        return false;
    }
    // A targets file is a few lines; a file far larger is not one (and /dev/zero never ends).
    constexpr size_t TARGETS_FILE_LIMIT = 1 << 20;
    std::string text(TARGETS_FILE_LIMIT + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        error = empty + " (cannot read it: " + std::strerror(errno) + ")";
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > TARGETS_FILE_LIMIT) {
        error = path + ": not a targets file (larger than 1 MiB)";
        return false;
    }
    return ParseTargetsText(text, path, targets, error);
}

bool ParseTargetsText(const std::string& text, const std::string& path,
                      std::vector<CliTarget>& targets, std::string& error) {
    // A byte-order mark (an editor's UTF-8) is no part of the first line.
    std::istringstream in(text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text);
    std::string line;
    std::string firstError;
    size_t found = 0;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string where = path + ":" + std::to_string(number) + ": ";
        auto refuse = [&](const std::string& why) {
            if (firstError.empty())
                firstError = where + why;
        };
        if (number == 1 && LooksLikeUtf16(text.data(), text.size())) {
            refuse("UTF-16 text, which Notepad can write: save it as UTF-8 or ANSI");
            break;
        }
        if (line.find('\0') != std::string::npos) {
            refuse("a NUL byte: this is not a text line");
            continue;
        }
        std::vector<std::string> tokens;
        std::string why;
        if (!SplitWords(line, tokens, why)) {
            refuse(why);
            continue;
        }
        if (tokens.empty())
            continue;
        CliTarget parsed;
        if (!ParseTargetLine(tokens, parsed, why)) {
            refuse(why);
            continue;
        }
        ++found;
        parsed.origin = path + ":" + std::to_string(number);
        for (const auto& earlier : targets)
            if (earlier.Name() == parsed.Name()) {
                refuse(
                    parsed.Name() + " is given twice (also " +
                    (earlier.origin.empty() ? std::string("on the command line") : earlier.origin) +
                    ")");
                break;
            }
        targets.push_back(parsed);
    }
    if (!firstError.empty()) {
        error = firstError;
        return false;
    }
    if (found == 0) {
        error = path + ": no targets in it";
        return false;
    }
    return true;
}

ParseOutcome ParseCommandLine(int argc, char** argv, CliOptions& options, std::string& error) {
    CLI::App app("Flashes Intel HEX firmware through the device's resident bootloader.",
                 "tarvel-flash");
    // The same words on every system: "/x" is a path, never an option (as CLI11 reads it on
    // Windows by default), so a file such as /tmp/fw.hex or \\.\COM12 means what it says.
    app.allow_windows_style_options(false);
    app.fallthrough();
    app.footer(Footer());
    app.set_version_flag("--version", "tarvel-flash " TARVEL_VERSION " (" TARVEL_FILE_VERSION ")");
    TargetOptions t;
    AddTargetOptions(app, t);
    app.add_option("--targets", options.targetsFile, "read targets from FILE, one a line")
        ->type_name("FILE");
    app.add_option("--jobs", options.jobs,
                   "run at most N targets at once, 1 to 1000 (default: all)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000));
    app.add_flag("--json", options.json, "JSON Lines on standard output, human text on stderr");
    app.add_flag("-q,--quiet", options.quiet, "no progress display");
    app.add_option("--write-image", options.imageOut,
                   "(info) also write the flash window 0x9D000000..0x9D4FFFFF as the file\n"
                   "fills it (5 MiB, 0xFF where no data) to OUT")
        ->type_name("OUT");
    app.add_option("--trace", options.trace,
                   "(device commands) write every frame sent and received to FILE, one a\n"
                   "line ('-': standard error); with several targets, one file each,\n"
                   "named FILE.<target>")
        ->type_name("FILE");
    app.add_option("--rounds", options.rounds,
                   "(flash, station) at most N rounds of erase, program and verify, 1 to 20\n"
                   "(default 3; 1: a single pass); a round that fails verification, loses\n"
                   "the device's answers or may leave stray data is followed by another")
        ->type_name("N")
        ->check(CLI::Range(1, MAX_FLASH_ROUNDS));
    app.add_flag("--run", options.runAfter,
                 "(flash, station) start the application after a verified flash");
    app.add_option("--boards", options.boards, "(station) stop after N boards in all")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    std::string onResultText;
    app.add_option("--on-result", onResultText,
                   "(station) after each board, run COMMAND with its ARGS (split as a targets\n"
                   "file line is, never through a shell), with TARVEL_SLOT, TARVEL_RESULT,\n"
                   "TARVEL_SECONDS and TARVEL_SERIAL_NUMBER in its environment; it gets 10 s")
        ->type_name("'COMMAND [ARGS]'");
    app.add_flag("--all", options.listAll, "(list) every HID device, whatever its ids");
    std::string baseText, serialText, serialStartText;
    app.add_option("--base", baseText,
                   "(file commands) the address a raw binary FILE is placed at, as\n"
                   "0x1D000000 (Intel HEX, S-record and ELF files carry their own)")
        ->type_name("ADDR");
    app.add_option("--serial-number", serialText,
                   "(program, flash) write each board's own number at ADDR, WIDTH bytes\n"
                   "(1, 2, 4 or 8; default 4) little-endian, taken from --serial-number-file")
        ->type_name("ADDR[:WIDTH]");
    app.add_option("--serial-number-file", options.serialFile,
                   "(with --serial-number) the counter: one decimal number, the next to\n"
                   "hand out; locked while numbers are taken, rewritten atomically")
        ->type_name("FILE");
    app.add_option("--serial-number-start", serialStartText,
                   "(with --serial-number) the first number when the counter file is absent")
        ->type_name("N");
    for (const auto& entry : COMMANDS) {
        CLI::App* sub = app.add_subcommand(entry.name, entry.help);
        sub->callback([&options, command = entry.command] { options.command = command; });
        if (CommandNeedsFile(entry.command))
            sub->add_option("FILE", options.files,
                            "firmware files: Intel HEX, S-record, ELF, or a raw binary with\n"
                            "--base; several are merged into one image in their order")
                ->required();
    }
    app.require_subcommand(1, 1);

    app.add_flag("--worker", options.worker)->group(""); // set by a parent for its workers

    std::vector<std::string> args = NormaliseUsbArguments(argc, argv);
    {
        std::vector<std::string> commands;
        for (const auto& entry : COMMANDS)
            commands.push_back(entry.name);
        std::vector<std::string> scanned(args);
        // Help and version are answered whatever else the line holds.
        bool help = std::any_of(scanned.begin(), scanned.end(), [](const std::string& a) {
            return a == "--help" || a == "-h" || a == "--version";
        });
        if (!help) {
            error = OneLine(FirstUnknownWord(scanned, KnownOptions(app), commands));
            if (!error.empty())
                return ParseOutcome::Usage;
        }
    }
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return ParseOutcome::Exit0;
    } catch (const CLI::CallForVersion& e) {
        std::puts(e.what());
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
    if (!options.files.empty())
        options.file = options.files.front();
    if (!ParseFirmwareOptions(app, options, baseText, serialText, serialStartText, error))
        return ParseOutcome::Usage;
    if (!CollectTargets(app, t, options.targets, error))
        return ParseOutcome::Usage;
    const bool device = options.command != CliCommand::Info && options.command != CliCommand::List;
    if (app.count("--rounds") > 0 && options.command != CliCommand::Flash &&
        options.command != CliCommand::Station) {
        error = "--rounds belongs to the flash and station commands";
        return ParseOutcome::Usage;
    }
    if (app.count("--on-result") > 0) {
        std::string why;
        if (!SplitWords(onResultText, options.onResult, why)) {
            error = "bad --on-result: " + why;
            return ParseOutcome::Usage;
        }
        if (options.onResult.empty()) {
            error = "--on-result needs a COMMAND";
            return ParseOutcome::Usage;
        }
    }
    if (const char* misplaced = MisplacedOption(options)) {
        error = misplaced;
        return ParseOutcome::Usage;
    }
    // Link options name devices: only a device command talks to one (list takes --usb ids).
    for (const char* name : {"--udp", "--serial", "--baud", "--targets", "--jobs", "--usb"}) {
        if (app.count(name) == 0 || device ||
            (options.command == CliCommand::List && std::strcmp(name, "--usb") == 0))
            continue;
        error = std::string(name) + " belongs to a device command (version, erase, program, " +
                "verify, flash, run, station)";
        if (options.command == CliCommand::List)
            error += "; list takes --usb VID:PID only";
        return ParseOutcome::Usage;
    }
    if (app.count("--usb") > 0 && options.command == CliCommand::List &&
        std::any_of(options.targets.begin(), options.targets.end(), [](const CliTarget& u) {
            return !u.usbSerial.empty() || !u.usbPath.empty() || !u.usbPort.empty();
        })) {
        error = "list takes --usb VID:PID (the ids to list), not a device";
        return ParseOutcome::Usage;
    }
    if (app.count("--baud") > 0 && app.count("--serial") == 0) {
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
        options.targets.push_back(CliTarget::Default());
    if (options.trace == "-" && options.targets.size() > 1) {
        error = "--trace - writes one target's frames; with several targets give a FILE (each "
                "target gets FILE.<target>)";
        return ParseOutcome::Usage;
    }
    return ParseOutcome::Run;
}

} // namespace tarvel
