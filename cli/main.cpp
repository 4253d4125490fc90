// tarvel-flash: the command-line flasher.

#include "board/serial_counter.h"
#include "cli/board_plans.h"
#include "cli/console.h"
#include "cli/gang.h"
#include "cli/human_session.h"
#include "cli/json_events.h"
#include "cli/list_output.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/station.h"
#include "core/image/firmware_formats.h"
#include "core/image/hex_source.h"
#include "core/session/target_identity.h"
#include "core/system/system_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tarvel {

namespace {

void PrintInfo(const CHexSource& source, uint32_t start, uint32_t length, uint16_t crc);
int WriteImage(const CHexSource& source, const CliOptions& options);

uint32_t RecordCount(const CHexSource& source) {
    FirmwarePtr firmware = source.Firmware();
    return firmware ? firmware->RecordCount() : 0;
}

// Prints the flash image's range and CRC, and the line and record counts.
int RunInfo(const CliOptions& options) {
    FirmwareRequest request = FirmwareRequestOf(options);
    request.keepRecords = !options.imageOut.empty(); // the image file is laid from them
    request.digests = options.json;                  // the text shows no digest
    FirmwareImage image;
    std::string error;
    // A file without data in the flash window is shown, with a note; a damaged file, one that
    // does not open and one that is no firmware file are refused.
    if (!LoadFirmwareForRun(request, image, error) && !image.noData) {
        if (!image.faultsListed)
            std::fprintf(stderr, "tarvel-flash: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    CHexSource source;
    source.Use(image.firmware);
    TellWarnings(options.file, image.warnings, options.json);
    if (options.json)
        WriteJsonLine({{"file", options.file},
                       {"format", FormatWord(image.firmware->Format())},
                       {"start", image.start},
                       {"length", image.length},
                       {"crc", image.crc},
                       {"image_sha256", Sha256Text(image.firmware->ImageSha256())},
                       {"lines", source.LineCount()},
                       {"records", RecordCount(source)},
                       {"files", FilesJson(image.firmware->Parts())}});
    else
        PrintInfo(source, image.start, image.length, image.crc);
    return WriteImage(source, options);
}

void PrintInfo(const CHexSource& source, uint32_t start, uint32_t length, uint16_t crc) {
    std::printf("start: 0x%08X\n", start);
    std::printf("length: 0x%08X\n", length);
    std::printf("crc: 0x%04X\n", crc);
    std::printf("lines: %d\n", source.LineCount());
    std::printf("records: %u\n", RecordCount(source));
    FirmwarePtr firmware = source.Firmware();
    const auto& parts = firmware->Parts();
    if (parts.size() == 1)
        std::printf("format: %s\n", FormatName(parts.front().format));
    else
        for (const FirmwarePart& part : parts)
            std::printf("file: %s (%s): start 0x%08X, length 0x%08X, crc 0x%04X\n",
                        part.path.c_str(), FormatName(part.format), part.start, part.length,
                        part.crc);
    if (length == 0)
        std::printf("note: no data inside the flash window 0x%08X..0x%08X\n", FLASH_IMAGE_BASE,
                    FLASH_IMAGE_END - 1);
}

// info --write-image: the flash window as the file fills it.
int WriteImage(const CHexSource& source, const CliOptions& options) {
    if (!options.imageOut.empty()) {
        std::vector<uint8_t> flash(FLASH_IMAGE_SIZE, 0xFF);
        if (FirmwarePtr firmware = source.Firmware())
            firmware->LayImage(flash.data());
        FILE* out = OpenFile(options.imageOut, "wb");
        bool written =
            out && std::fwrite(flash.data(), 1, FLASH_IMAGE_SIZE, out) == FLASH_IMAGE_SIZE;
        if (out && std::fclose(out) != 0)
            written = false;
        if (!written) {
            std::fprintf(stderr, "tarvel-flash: cannot write '%s': %s\n", options.imageOut.c_str(),
                         std::strerror(errno));
            return EXIT_USAGE;
        }
    }
    return EXIT_OK;
}

// list: what is attached, through hidapi's enumeration and udev; opens nothing.
int RunList(const CliOptions& options) {
    uint16_t vendorId = DEFAULT_VENDOR_ID, productId = DEFAULT_PRODUCT_ID;
    for (const DeviceTarget& target : options.targets)
        if (target.linkType == LINK_USB && target.usbPath.empty()) {
            vendorId = static_cast<uint16_t>(target.vendorId);
            productId = static_cast<uint16_t>(target.productId);
            break;
        }
    DeviceListing listing;
    CollectDevices(SystemHidApi(), SystemDeviceCatalog(), options.listAll, vendorId, productId,
                   listing);
    if (options.json)
        WriteJsonLine(DevicesJson(listing));
    else
        PrintDevices(listing, stdout);
    return EXIT_OK;
}

void Interrupted() {
    g_interrupted.store(true);
}

// One target: the session in this process, told as log lines or as JSON Lines.
int RunOneTarget(const CliOptions& options) {
    OnInterrupt(Interrupted);
    BoardResult result;
    if (options.json) {
        const DeviceTarget& target = options.targets.front();
        CJsonReporter reporter(target.Name(), options.file);
        result = RunBoardJob(PlanOf(options), target, reporter);
        reporter.Flush();
    } else {
        result = RunHumanSession(options);
    }
    // A file that did not load refused the run before anything was sent: told, not kept.
    const bool refused = CommandNeedsFile(options.command) && !result.haveImage;
    TellResult(options, result, ResultRecord(result), refused);
    bool ok = result.status == BoardStatus::Ok && result.exitCode == EXIT_OK;
    TellRecord(options, SummaryRecord(1, ok ? 1 : 0, ok ? 0 : 1, result.seconds), refused);
    return result.exitCode;
}

// A device command refused before anything was sent: the reason on stderr and, with --json,
// one result per named target and the summary, as a run that went ahead writes them.
void WriteRefusedResults(const CliOptions& options, const std::string& reason) {
    for (const DeviceTarget& target : options.targets) {
        BoardResult result;
        result.target = target.Name();
        result.status = BoardStatus::Refused;
        result.exitCode = EXIT_USAGE;
        result.error = reason;
        result.startedAt = result.endedAt = WallClock::now();
        TellRecord(options, ResultRecord(result), true);
    }
    int count = static_cast<int>(options.targets.size());
    TellRecord(options, SummaryRecord(count, 0, count, 0), true);
}

int RefuseRun(const CliOptions& options, bool json, const std::string& reason) {
    std::fprintf(stderr, "tarvel-flash: %s\n", reason.c_str());
    if (json)
        WriteRefusedResults(options, reason);
    return EXIT_USAGE;
}

// A file by what it is: its device and inode; for one that does not exist yet, its folder's and
// its name, so that two spellings of a file to be made meet too. "" when neither is known.
std::string PathIdentity(const std::string& path) {
    std::string identity = FileIdentity(path);
    if (!identity.empty())
        return identity;
    size_t slash = path.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    identity = FileIdentity(folder);
    return identity.empty() || name.empty() ? "" : identity + "/" + name;
}

// Which of the standard streams an output check found to be a file it must not write into.
struct StreamsRefused {
    bool out = false, err = false;
};

// The run's outputs (--write-image, the trace files, standard output and error when they are
// files) never overwrite its inputs (the firmware files, the targets file, the serial number
// counter and its lock, a serial target's own port) or its results file, whatever names they go
// by; nor is the results file one of the inputs. False with error saying which, and which
// standard stream is such a file.
bool OutputsSpareInputs(const CliOptions& options, std::string& error, StreamsRefused& streams) {
    struct Kept {
        std::string identity, what;
    };
    std::vector<Kept> inputs;
    for (const std::string& file : options.files)
        if (!file.empty() && file != "-")
            inputs.push_back({FileIdentity(file), "the firmware file '" + file + "'"});
    if (options.serialGiven)
        for (const std::string& file : SerialCounterFiles(
                 {options.serialFile, options.serialStartGiven, options.serialStart, 4}))
            inputs.push_back({PathIdentity(file), "the serial number file '" + file + "'"});
    if (!options.targetsFile.empty() && options.targetsFile != "-")
        inputs.push_back(
            {FileIdentity(options.targetsFile), "the targets file '" + options.targetsFile + "'"});
    for (const DeviceTarget& target : options.targets) // a trace sent down the device's own link
        if (target.linkType == LINK_SERIAL)
            inputs.push_back(
                {FileIdentity(target.SerialPortPath()), "the port of the target " + target.Name()});
    std::vector<std::pair<std::string, std::string>> outputs; // path, what it is
    if (!options.imageOut.empty())
        outputs.push_back({options.imageOut, "--write-image '" + options.imageOut + "'"});
    if (!options.trace.empty() && options.trace != "-") {
        if (options.targets.size() > 1)
            for (const std::string& file : TraceFilesFor(options.trace, options.targets))
                outputs.push_back({file, "the trace file '" + file + "'"});
        else
            outputs.push_back({options.trace, "--trace '" + options.trace + "'"});
    }
    std::vector<Kept> kept = inputs; // what no output may write into
    if (!options.results.empty()) {
        if (std::string reason = DeviceOutputReason(options.results); !reason.empty()) {
            error = "--results '" + options.results + "' " + reason + ": an output must be a file";
            return false;
        }
        const std::string identity = PathIdentity(options.results);
        for (const Kept& input : inputs)
            if (!identity.empty() && identity == input.identity) {
                error = "--results '" + options.results + "' is " + input.what +
                        ": refusing to overwrite it";
                return false;
            }
        kept.push_back({identity, "the results file '" + options.results + "'"});
    }
    for (const auto& [path, output] : outputs)
        if (std::string reason = DeviceOutputReason(path); !reason.empty()) {
            error = output + " " + reason + ": an output must be a file";
            return false;
        }
    const std::string out = StandardOutputIdentity(), err = StandardErrorIdentity();
    for (const Kept& input : kept) {
        if (input.identity.empty())
            continue;
        streams.out = input.identity == out;
        streams.err = input.identity == err;
        if (streams.out || streams.err) {
            error = std::string(streams.out ? "standard output" : "standard error") + " is " +
                    input.what + ": refusing to write into it";
            return false;
        }
        for (const auto& [path, output] : outputs)
            if (PathIdentity(path) == input.identity) {
                error = output + " is " + input.what + ": refusing to overwrite it";
                return false;
            }
    }
    return true;
}

// Each running worker holds two pipes in this process: --jobs is lowered to what the limit on
// open files (limit, as raised at start; 0: none) allows, so that every worker starts, in turn.
void LimitJobsToOpenFiles(CliOptions& options, size_t limit) {
    constexpr size_t OWN_FILES = 32; // standard streams, the firmware, the wake-up pipe, a trace
    constexpr size_t FILES_PER_WORKER = 2;
    if (limit == 0)
        return;
    size_t most = limit > OWN_FILES + 2 * FILES_PER_WORKER
                      ? (limit - OWN_FILES - FILES_PER_WORKER) / FILES_PER_WORKER
                      : 1;
    size_t asked = options.jobs > 0 ? static_cast<size_t>(options.jobs) : options.targets.size();
    if (asked <= most)
        return;
    std::fprintf(stderr,
                 "tarvel-flash: note: %zu targets at once would pass the limit of %zu open files; "
                 "running %zu at a time\n",
                 asked, limit, most);
    options.jobs = static_cast<int>(most);
}

// station: the firmware read and checked once, then each slot's loop.
int RunStationCommand(const CliOptions& options) {
    std::string error;
    CTargetIdentities identities(SystemHidApi());
    if (!identities.FindDuplicate(options.targets, error))
        return RefuseRun(options, options.json, error);
    FirmwareImage image;
    if (!LoadFirmwareForRun(FirmwareRequestOf(options), image, error)) {
        if (!image.faultsListed)
            std::fprintf(stderr, "tarvel-flash: %s\n", error.c_str());
        if (options.json)
            WriteRefusedResults(options, error);
        return EXIT_USAGE;
    }
    TellWarnings(options.file, image.warnings, options.json);
    if (!CheckSerialNumberOptions(options, *image.firmware, error))
        return RefuseRun(options, options.json, error);
    return RunStation(options, image);
}

bool IsDeviceCommand(CliCommand command) {
    return command != CliCommand::None && command != CliCommand::Info &&
           command != CliCommand::List && command != CliCommand::History;
}

} // namespace

} // namespace tarvel

using namespace tarvel;

namespace {

int Main(int argc, char** argv) {
    std::vector<std::string> words = StartConsole(argc, argv);
    if (words.size() == 1 && ConsoleOfItsOwn()) {
        // Opened from Explorer: its window would close before a word of it could be read.
        std::printf("tarvel-flash is a command-line program: open a command prompt (cmd or "
                    "PowerShell)\nin its folder and type, for example,\n\n"
                    "  tarvel-flash.exe help\n  tarvel-flash.exe list\n"
                    "  tarvel-flash.exe flash app.hex --udp 192.168.1.11\n\n"
                    "The updater's window is tarvel-update.exe.\n\nPress a key to close this "
                    "window.\n");
        std::fflush(stdout);
        WaitForKey(600);
        return EXIT_USAGE;
    }
    const size_t openFiles = RaiseOpenFileLimit();
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = args.data();
    CliOptions options;
    options.record.run = NewRunId();
    options.record.host = HostName();
    options.record.started = WallClock::now();
    std::string error;
    switch (ParseCommandLine(argc, argv, options, error)) {
    case ParseOutcome::Exit0:
        return EXIT_OK;
    case ParseOutcome::Usage: {
        std::fprintf(stderr, "tarvel-flash: %s (see tarvel-flash --help)\n", error.c_str());
        bool json = false;
        for (int k = 1; k < argc; ++k)
            json = json || std::strcmp(argv[k], "--json") == 0;
        if (json && IsDeviceCommand(options.command))
            WriteRefusedResults(options, error);
        return EXIT_USAGE;
    }
    case ParseOutcome::Run:
        break;
    }
    if (g_interrupted.load())
        return RefuseRun(options, options.json && IsDeviceCommand(options.command), "interrupted");
    options.record.stationId = options.stationId;
    options.record.operatorName = options.operatorName;
    StreamsRefused refused;
    if (!options.worker && !OutputsSpareInputs(options, error, refused)) {
        // Nothing is written into a stream that is such a file: its reason goes to the other.
        if (refused.err) {
            if (!refused.out)
                WriteOut("tarvel-flash: " + error + "\n");
            return EXIT_USAGE;
        }
        return RefuseRun(options, options.json && !refused.out && IsDeviceCommand(options.command),
                         error);
    }
    if (!options.results.empty() && !options.worker) {
        auto results = std::make_shared<CResultsFile>();
        if (!results->Open(options.results, error))
            return RefuseRun(options, options.json,
                             "cannot open --results '" + options.results + "': " + error);
        options.record.results = std::move(results);
        options.record.resultsPath = options.results;
    }
    if (options.command == CliCommand::Info)
        return RunInfo(options);
    if (options.command == CliCommand::List)
        return RunList(options);
    if (options.command == CliCommand::History)
        return RunHistory(options.history);
    if (options.command == CliCommand::Station)
        return RunStationCommand(options);
    if (options.targets.size() == 1)
        return RunOneTarget(options);
    // Several targets: one device, one name; one firmware, read once, for all of them.
    CTargetIdentities identities(SystemHidApi());
    if (!identities.FindDuplicate(options.targets, error))
        return RefuseRun(options, options.json, error);
    FirmwareImage image;
    FileHandle firmwareFile = NO_FILE;
    if (CommandNeedsFile(options.command)) {
        if (!LoadFirmwareForRun(FirmwareRequestOf(options), image, error))
            return RefuseRun(options, options.json, error);
        TellWarnings(options.file, image.warnings, options.json);
        // Checked once here, before any worker touches a board or spends a number.
        if (!CheckSerialNumberOptions(options, *image.firmware, error))
            return RefuseRun(options, options.json, error);
        // Every worker reads the firmware as this run checked and merged it.
        std::string text = IntelHexText(*image.firmware);
        char why[160] = "";
        firmwareFile = FileFromBytes(text.data(), text.size(), why, sizeof why);
        if (firmwareFile == NO_FILE)
            return RefuseRun(options, options.json,
                             std::string("cannot hand the firmware to the workers: ") + why);
    }
    LimitJobsToOpenFiles(options, openFiles);
    std::string self = OwnProgramPath();
    if (self.empty())
        return RefuseRun(options, options.json, "cannot find its own program to run workers");
    return RunGang(options, self, firmwareFile, image);
}

} // namespace

int main(int argc, char** argv) {
    // Ctrl-C from the first instant: a run interrupted before it started still ends with its
    // results and status 2, never as if nothing had been asked.
    OnInterrupt(Interrupted);
    return FinishOutput(Main(argc, argv));
}
