#pragma once
// The command line of tarvel-flash: a command, its file, and one or more targets. Options may
// stand before or after the command.

#include "core/engine/operations.h"
#include "core/image/firmware.h"
#include "core/session/device_session.h"
#include "core/session/target_word.h"
#include "core/session/targets_file.h"
#include "core/system/words.h"

#include "cli/history.h"
#include "records/run_record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

enum class CliCommand {
    None,
    Info,
    List,
    Version,
    Erase,
    Program,
    Verify,
    Flash,
    Run,
    Station,
    History
};

// station --http: where the station's page listens.
struct HttpListen {
    std::string address = "127.0.0.1"; // an IPv4 address of this host, or 0.0.0.0 for all
    int port = 0;                      // 0: a free port the system picks
    // --http-host NAME: further names the page answers to, beside the address listened on
    // (and localhost on a loopback address).
    std::vector<std::string> hostNames;
};

// "PORT" (on 127.0.0.1) or "ADDR:PORT" (ADDR an IPv4 address or localhost; 0.0.0.0 is every
// address of this host). False with why when it is neither.
bool ParseHttpListen(const std::string& text, HttpListen& listen, std::string& why);
// An --http-host NAME: a host name (letters, digits, '-' and '.', at most 253 bytes) or an
// IPv4 address.
bool HttpHostNameOk(const std::string& name);

struct CliOptions {
    CliCommand command = CliCommand::None;
    std::vector<std::string> files; // the firmware files, merged in this order
    std::string file;               // the first of them, as messages name the firmware
    bool baseGiven = false;         // --base ADDR: where a raw binary lies
    uint32_t base = 0;
    FirmwareFormat format = FirmwareFormat::Unknown; // --format: forced for every file
    // --serial-number ADDR[:WIDTH]: each board's own number, WIDTH bytes little-endian at ADDR,
    // taken from the counter in serialFile (made from serialStart when absent).
    bool serialGiven = false;
    uint32_t serialAddress = 0;
    int serialWidth = 4;
    std::string serialFile;
    bool serialStartGiven = false;
    uint64_t serialStart = 0;
    std::vector<DeviceTarget> targets; // at least one after parsing a device command
    std::string targetsFile;           // --targets FILE, already read into targets
    int jobs = 0;                      // at most this many targets at once; 0: all
    bool json = false;                 // JSON Lines on stdout
    bool quiet = false;
    std::string imageOut;              // info: write the 5 MiB flash window image here
    std::string trace;                 // --trace FILE ("-": stderr): every frame over the link
    bool runAfter = false;             // flash --run: start the application after a verified flash
    int rounds = DEFAULT_FLASH_ROUNDS; // flash: at most this many erase-program-verify rounds
    bool listAll = false;              // list --all: every HID device, whatever its ids
    int boards = 0;                    // station --boards N: stop after N boards; 0: never
    std::vector<std::string> onResult; // station --on-result: the command's words, or none
    bool httpGiven = false;            // station --http [ADDR:]PORT: serve the station's page
    HttpListen http;
    bool worker = false;   // (hidden) run for a parent tarvel-flash that checked the file already
    std::string results;   // --results FILE: every result and summary appended as a record
    std::string stationId; // --station-id NAME
    std::string operatorName; // --operator NAME
    RunRecord record;         // the run's id, host and start; set by main once parsed
    HistoryQuery history;     // history: its files and filters
};

enum class ParseOutcome {
    Run,   // options are complete
    Exit0, // --help or --version was answered on stdout
    Usage, // a misuse; error holds one line
};

// Parses argv. A targets file named by --targets is read and its lines added to the targets.
// A device command without any link option and without --targets gets the default target;
// list and info get none. On a misuse options holds what was parsed so far (its targets too).
ParseOutcome ParseCommandLine(int argc, char** argv, CliOptions& options, std::string& error);

// The trace file of one target in a run over several: FILE with the target's name added before
// its extension (udp:127.0.0.1:5001 and t.log give t.udp_127.0.0.1_5001.log).
std::string TraceFileFor(const std::string& file, const DeviceTarget& target);
// The trace files of all targets of a run, in their order: as TraceFileFor, and where two
// targets' names map to one file, each of them gets its place in the run added (.N, before the
// extension too), so that no two targets ever share a file.
std::vector<std::string> TraceFilesFor(const std::string& file,
                                       const std::vector<DeviceTarget>& targets);

bool CommandNeedsFile(CliCommand command);
const char* CommandName(CliCommand command);

} // namespace tarvel
