// tarvel-sim: the simulated bootloader on loopback UDP ports or pseudo-terminals.

#include "core/engine/operations.h"
#include "core/transport/usb_ids.h"
#include "sim/sim_server.h"
#include "tarvel_version.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {

namespace {

// Set by the signal handler and polled by WaitForStop; the two share nothing else.
std::atomic<bool> g_stop{false};

void OnSignal(int) {
    // A handler may do very little beyond a lock-free atomic store, so the shutdown work is left
    // to main.
    g_stop.store(true);
}

constexpr const char* FOOTER =
    "On start it prints 'tarvel-sim listening on ADDR:PORT' (or on the pseudo-terminal's path)\n"
    "on stdout, one line per device. With --count N it serves N independent devices, numbered\n"
    "1 to N in the order of those lines, each with its own flash, faults (device k draws them\n"
    "from seed SEED + k - 1) and dump: a --dump pattern with %d takes the device's number\n"
    "(flash-%d.bin: flash-1.bin ... flash-N.bin); without %d, device k writes FILE.k.";

// A range check that names its bounds as plain numbers ("0 to 1", not "0.000000 to 1.000000").
template <typename T> CLI::Validator PlainRange(T low, T high) {
    // Whole values go through long long because a stream would print the double 1000000 as
    // "1e+06". A value such as 0.5 is streamed as it is.
    auto plain = [](T value) {
        std::ostringstream text;
        if (static_cast<T>(static_cast<long long>(value)) == value)
            text << static_cast<long long>(value);
        else
            text << value;
        return text.str();
    };
    std::string bounds = plain(low) + " to " + plain(high);
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error.
    // The bounds are captured by value, since the validator outlives this call.
    return CLI::Validator(
        [low, high, bounds](std::string& value) -> std::string {
            T parsed{};
            std::istringstream in(value);
            // Reading must reach the end of the text: "5x" parses as 5 but leaves the "x" and is
            // refused, as is "5" followed by a space.
            if (!(in >> parsed) || !in.eof() || parsed < low || parsed > high)
                return "Value " + value + " not in range " + bounds;
            return {};
        },
        "[" + bounds + "]");
}

// One set of settings for all devices. What must differ between them (port, seed, serial number,
// socket and dump path) is derived from the device's index when it is opened or dumped.
struct SimOptions {
    SimDeviceConfig device;
    SimFaults faults;
    std::string bind = "127.0.0.1";
    uint16_t port = 6234;
    unsigned count = 1;
    double maxSeconds = 0;
    std::string dump;
    bool quiet = false;
    bool serial = false;
    std::string hidFolder; // --hid: sockets for the tests' stand-in hidapi library
    SimHidIdentity hid;
};

// Faults hit only requests with the listed codes, e.g. "3" or "2,3,4".
std::string ParseFaultCodes(const std::string& list, uint32_t& codes) {
    // Each code becomes one bit: "2,3,4" gives 4 + 8 + 16 = 28. After an error the mask may hold
    // the codes read before the bad one.
    codes = 0;
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        char* end = nullptr;
        unsigned long code = std::strtoul(item.c_str(), &end, 10);
        // The limit of 31 keeps the shift inside the 32-bit mask. The test for an empty item
        // catches "2,,3", where strtoul would quietly return 0.
        if (item.empty() || *end != '\0' || code > 31)
            return "bad code '" + item + "' in the list";
        codes |= 1u << code;
    }
    // Even code 0 sets a bit, so a zero mask here means that the list had no items.
    return codes ? std::string() : "an empty list";
}

void AddOptions(CLI::App& app, SimOptions& o) {
    app.add_flag("--serial", o.serial,
                 "listen on new pseudo-terminals instead of UDP; their paths are printed");
    app.add_option("--hid", o.hidFolder,
                   "serve as a USB HID device on a local socket DIR/hidraw-simN (N = 1..count;\n"
                   "DIR is created if missing) for the stand-in hidapi library of the tests\n"
                   "(TARVEL_HID_SIM=DIR); device N "
                   "reports serial number SIM000N")
        ->type_name("DIR");
    app.add_option_function<std::string>(
           "--hid-ids",
           [&o](const std::string& text) {
               uint32_t vendor = 0, product = 0;
               if (!ParseUsbIds(text, vendor, product))
                   throw CLI::ValidationError("--hid-ids", "expected VID:PID in hexadecimal");
               o.hid.vendorId = static_cast<uint16_t>(vendor);
               o.hid.productId = static_cast<uint16_t>(product);
           },
           "the HID device's ids (default " + UsbIdsText(DEFAULT_VENDOR_ID, DEFAULT_PRODUCT_ID) +
               ")")
        ->type_name("VID:PID");
    app.add_option("--bind", o.bind,
                   "loopback address to listen on (default 127.0.0.1; 127.0.0.0/8 only)")
        ->type_name("ADDR");
    app.add_option("--port", o.port,
                   "UDP port (default 6234; 0 picks a free one); with --count, the first of\n"
                   "N consecutive ports")
        ->type_name("N");
    app.add_option("--count", o.count, "serve N independent devices (default 1)")
        ->type_name("N")
        ->check(PlainRange(1u, 256u));
    app.add_option_function<std::string>(
           "--bl-version",
           [&o](const std::string& text) {
               unsigned major = 0, minor = 0;
               char extra = 0;
               if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 ||
                   major > 255 || minor > 255)
                   throw CLI::ValidationError("--bl-version", "expected M.N, each 0 to 255");
               o.device.versionMajor = static_cast<uint8_t>(major);
               o.device.versionMinor = static_cast<uint8_t>(minor);
           },
           "bootloader version to report (default 1.2)")
        ->type_name("M.N");
    app.add_option("--erase-delay", o.device.eraseDelayMs,
                   "hold the erase answer this long (default 0)")
        ->type_name("MS")
        ->check(PlainRange(0u, 600000u));
    app.add_option("--lose-records-after", o.device.loseRecordsAfter,
                   "a flash that loses data: records after the Nth since the last erase are\n"
                   "acknowledged but not written")
        ->type_name("N")
        ->check(PlainRange(1u, 4000000000u));
    app.add_flag("--weak-flash", o.device.weakFlash,
                 "a flash with a weak cell: every verify answers another CRC, never the\n"
                 "image's (a board that fails verification, and keeps failing)");
    app.add_option("--dump", o.dump,
                   "write the flash window (5 MiB, binary) to FILE on exit; checked on start\n"
                   "(with --count, %d in FILE takes the device's number)")
        ->type_name("FILE");
    app.add_option("--max-seconds", o.maxSeconds,
                   "exit after N seconds (default: run until SIGINT or SIGTERM)")
        ->type_name("N")
        ->check(PlainRange(0.0, 1e6));
    app.add_flag("-q,--quiet", o.quiet, "no summary on exit");

    const char* group = "Fault injection (probabilities 0 to 1, one seeded generator)";
    app.add_option("--seed", o.faults.seed,
                   "generator seed (default 1): the same seed gives the same faults")
        ->group(group);
    struct Probability {
        const char* name;
        double* target;
        const char* help;
    } probabilities[] = {
        {"--drop-requests", &o.faults.dropRequest, "ignore a request"},
        {"--drop-answers", &o.faults.dropAnswer, "do not send an answer"},
        {"--duplicate", &o.faults.duplicate, "send an answer twice"},
        {"--corrupt", &o.faults.corrupt, "change one byte of an answer"},
        {"--delay", &o.faults.delay, "hold an answer for --delay-ms (default 600)"},
        {"--split", &o.faults.split, "send an answer as two datagrams"},
        {"--noise", &o.faults.noise, "send a datagram of random bytes before an answer"},
    };
    for (const auto& p : probabilities)
        app.add_option(p.name, *p.target, p.help)
            ->type_name("P")
            ->check(PlainRange(0.0, 1.0))
            ->group(group);
    app.add_option("--delay-ms", o.faults.delayMs, "how long --delay holds an answer")
        ->type_name("MS")
        ->check(PlainRange(0u, 600000u))
        ->group(group);
    app.add_option_function<std::string>(
           "--fault-codes",
           [&o](const std::string& list) {
               std::string error = ParseFaultCodes(list, o.faults.codes);
               if (!error.empty())
                   throw CLI::ValidationError("--fault-codes", error);
           },
           "faults hit only requests with these codes, e.g. 3 or 2,3,4\n"
           "(1 version, 2 erase, 3 program, 4 verify; default all)")
        ->type_name("LIST")
        ->group(group);
}

// Number counts from 1. For device 3 of 4, "flash-%d.bin" gives "flash-3.bin" and "flash.bin"
// gives "flash.bin.3", so that devices don't overwrite each other's dump. The pattern is never
// used as a printf format: only the first %d is replaced and other percent signs stay.
std::string DumpPath(const std::string& pattern, unsigned number, unsigned count) {
    size_t at = pattern.find("%d");
    if (at != std::string::npos)
        return pattern.substr(0, at) + std::to_string(number) + pattern.substr(at + 2);
    return count == 1 ? pattern : pattern + "." + std::to_string(number);
}

bool WriteDump(const CSimServer& server, const std::string& path) {
    FILE* out = std::fopen(path.c_str(), "wb");
    const auto& flash = server.Device().Flash();
    bool ok = out && std::fwrite(flash.data(), 1, flash.size(), out) == flash.size();
    // Buffered bytes may reach the disk only at close, so a full disk can show up here although
    // fwrite counted every byte.
    if (out && std::fclose(out) != 0)
        ok = false;
    if (!ok)
        std::fprintf(stderr, "tarvel-sim: cannot write '%s': %s\n", path.c_str(),
                     std::strerror(errno));
    return ok;
}

// Both lines go to stderr, which keeps stdout to the listening lines that a script may read. The
// unit names what the server's datagram count means for the link in use.
void PrintSummary(const CSimServer& server, const char* unit, const std::string& where) {
    const SimCounters& c = server.Device().Counters();
    const SimFaultCounters& f = server.FaultCounters();
    std::fprintf(stderr,
                 "tarvel-sim: %s: %u %s, %u requests: %u version, %u erase, %u program "
                 "(%u records), %u verify, %u run-application\n",
                 where.c_str(), server.Datagrams(), unit, c.frames, c.versionRequests, c.erases,
                 c.programFrames, c.records, c.verifies, c.runApplication);
    std::fprintf(stderr,
                 "tarvel-sim: %s: faults: %u requests dropped, %u answers dropped, %u duplicated, "
                 "%u corrupted, %u delayed, %u split, %u noise\n",
                 where.c_str(), f.droppedRequests, f.droppedAnswers, f.duplicated, f.corrupted,
                 f.delayed, f.split, f.noise);
}

// Opens device k: a pseudo-terminal, or the k-th UDP port (any free one for port 0).
bool OpenDevice(CSimServer& server, const SimOptions& o, unsigned k, std::string& where) {
    std::string error;
    bool ok;
    // The HID folder wins over --serial, and UDP is used when neither is given. k counts from 0
    // while names count from 1, so k = 0 becomes hidraw-sim1 with serial number SIM0001.
    if (!o.hidFolder.empty()) {
        SimHidIdentity identity = o.hid;
        char serial[16];
        std::snprintf(serial, sizeof serial, "SIM%04u", k + 1);
        identity.serialNumber = serial;
        std::string path = o.hidFolder + "/hidraw-sim" + std::to_string(k + 1);
        ok = server.OpenHid(path, identity, error);
        where = "hid:" + path + " (" + UsbIdsText(identity.vendorId, identity.productId) +
                " serial " + serial + ")";
    } else if (o.serial) {
        ok = server.OpenPty(where, error);
    } else {
        uint32_t port = o.port == 0 ? 0 : o.port + k;
        // The sum is checked in 32 bits before the cast: port 65535 with k = 1 gives 65536, which
        // would wrap to 0 and pick a free port instead. The place is built after Bind from the
        // server's own port, as a requested 0 says nothing about the one chosen.
        ok = port <= 65535 && server.Bind(o.bind, static_cast<uint16_t>(port), error);
        if (port > 65535)
            error = "port " + std::to_string(port) + " is out of range";
        where = o.bind + ":" + std::to_string(server.Port());
    }
    if (!ok)
        std::fprintf(stderr, "tarvel-sim: %s\n", error.c_str());
    return ok;
}

void WaitForStop(double maxSeconds) {
    // With maxSeconds at 0 this end is already past, but the loop then ignores it and waits for a
    // signal alone. The flag is polled, so a stop is noticed within about 20 ms.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSeconds);
    while (!g_stop.load() && (maxSeconds <= 0 || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

} // namespace tarvel

using namespace tarvel;

// Everything that can fail early (options, dump files, the HID folder, opening each device) is
// done before any listening line is printed, and ends the program with status 2. Then the servers
// run until a signal or the time limit, are stopped, and are dumped and summed up.
int main(int argc, char** argv) {
    CLI::App app("A simulated device bootloader on loopback UDP or a pseudo-terminal, for tests,\n"
                 "demos and work without hardware. It answers version, erase, program and verify\n"
                 "requests like the device, keeps a model of the flash window\n"
                 "0x9D000000..0x9D4FFFFF and counts run-application requests.",
                 "tarvel-sim");
    app.footer(FOOTER);
    app.set_version_flag("--version", "tarvel-sim " TARVEL_VERSION " (" TARVEL_FILE_VERSION ")");
    SimOptions o;
    // Set before parsing, so that --delay without --delay-ms holds answers for the 600 ms its help
    // promises.
    o.faults.delayMs = 600;
    AddOptions(app, o);
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers must come first; otherwise both would end as errors with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::puts(e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        // CLI11 messages may span several lines; joined with spaces, the report stays on one.
        for (char& c : what)
            if (c == '\n')
                c = ' ';
        std::fprintf(stderr, "tarvel-sim: %s (see tarvel-sim --help)\n", what.c_str());
        return 2;
    }

    // A dump that cannot be written is said now, not lost at the end of a long run.
    for (unsigned k = 0; k < o.count && !o.dump.empty(); ++k) {
        std::string path = DumpPath(o.dump, k + 1, o.count);
        // Append mode creates a missing file but keeps an existing one's content, so an earlier
        // dump survives if this run fails before its own is written.
        FILE* probe = std::fopen(path.c_str(), "ab");
        if (!probe) {
            std::fprintf(stderr, "tarvel-sim: cannot write '%s': %s\n", path.c_str(),
                         std::strerror(errno));
            return 2;
        }
        std::fclose(probe);
    }
    // A folder that exists already is fine. A new one is open to its owner only.
    if (!o.hidFolder.empty() && ::mkdir(o.hidFolder.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tarvel-sim: cannot create '%s': %s\n", o.hidFolder.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // Servers are held by pointer, so they stay at one address while the vector grows. Entry k of
    // places belongs to entry k of servers.
    std::vector<std::unique_ptr<CSimServer>> servers;
    std::vector<std::string> places;
    for (unsigned k = 0; k < o.count; ++k) {
        SimFaults faults = o.faults;
        // k counts from 0 here, so the first device uses the given seed itself: seed 7 with three
        // devices gives 7, 8 and 9. A device can thus be replayed alone by passing its own seed.
        faults.seed = o.faults.seed + k;
        servers.push_back(std::make_unique<CSimServer>(o.device, faults));
        std::string where;
        // Returning here destroys the servers opened so far; none of them has been started yet.
        if (!OpenDevice(*servers.back(), o, k, where))
            return 2;
        places.push_back(where);
    }
    // The handlers are in place before the listening lines appear, so a script that sends SIGTERM
    // as soon as it reads one still gets the dump and the summary.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    for (const auto& where : places)
        std::printf("tarvel-sim listening on %s\n", where.c_str());
    // Stdout is usually block-buffered when it is a pipe; without the flush, a script waiting for
    // these lines could wait for the whole run.
    std::fflush(stdout);

    for (auto& server : servers)
        server->Start();
    WaitForStop(o.maxSeconds);
    // Each server is stopped before its flash and counters are read below.
    for (auto& server : servers)
        server->Stop();

    int status = 0;
    for (unsigned k = 0; k < o.count; ++k) {
        // One failed dump sets the status but doesn't end the loop, so the other devices still get
        // their dumps and summaries.
        if (!o.dump.empty() && !WriteDump(*servers[k], DumpPath(o.dump, k + 1, o.count)))
            status = 2;
        if (!o.quiet)
            PrintSummary(*servers[k],
                         !o.hidFolder.empty() ? "reports"
                         : o.serial           ? "reads"
                                              : "datagrams",
                         places[k]);
    }
    return status;
}
