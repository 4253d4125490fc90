// tarvel-sim: the simulated bootloader on a loopback UDP port.

#include "sim/sim_server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop.store(true);
}

const char* USAGE =
    "Usage: tarvel-sim [OPTIONS]\n"
    "\n"
    "A simulated device bootloader on UDP, for tests, demos and work without hardware.\n"
    "It answers version, erase, program and verify requests like the device, keeps a model of\n"
    "the flash window 0x9D000000..0x9D4FFFFF and counts run-application requests.\n"
    "\n"
    "Options:\n"
    "  --serial             listen on a new pseudo-terminal instead of UDP; its path is printed\n"
    "  --bind ADDR          loopback address to listen on (default 127.0.0.1; 127.0.0.0/8 only)\n"
    "  --port N             UDP port (default 6234; 0 picks a free one)\n"
    "  --bl-version M.N     bootloader version to report (default 1.2)\n"
    "  --erase-delay MS     hold the erase answer this long (default 0)\n"
    "  --dump FILE          write the flash window (5 MiB, binary) to FILE on exit\n"
    "  --max-seconds N      exit after N seconds (default: run until SIGINT or SIGTERM)\n"
    "  --quiet              no summary on exit\n"
    "Fault injection, each a probability from 0 to 1, drawn from one seeded generator:\n"
    "  --seed N             generator seed (default 1): the same seed gives the same faults\n"
    "  --drop-requests P    ignore a request\n"
    "  --drop-answers P     do not send an answer\n"
    "  --duplicate P        send an answer twice\n"
    "  --corrupt P          change one byte of an answer\n"
    "  --delay P            hold an answer for --delay-ms (default 600)\n"
    "  --split P            send an answer as two datagrams\n"
    "  --noise P            send a datagram of random bytes before an answer\n"
    "  --lose-records-after N  a flash that loses data: records after the Nth since the last\n"
    "                       erase are acknowledged but not written\n"
    "  --fault-codes LIST   faults hit only requests with these codes, e.g. 3 or 2,3,4\n"
    "                       (1 version, 2 erase, 3 program, 4 verify; default all)\n"
    "\n"
    "On start it prints 'tarvel-sim listening on ADDR:PORT' (or on the pseudo-terminal's path)\n"
    "on stdout.\n";

bool ParseNumber(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

} // namespace

int main(int argc, char** argv) {
    SimDeviceConfig device;
    SimFaults faults;
    faults.delayMs = 600;
    std::string bind = "127.0.0.1";
    double port = 6234;
    double maxSeconds = 0;
    std::string dump;
    bool quiet = false;
    bool serial = false;

    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--quiet" || arg == "-q") {
            quiet = true;
            continue;
        }
        if (arg == "--serial") {
            serial = true;
            continue;
        }
        if (k + 1 >= argc) {
            std::fprintf(stderr, "tarvel-sim: unknown option or missing value: '%s' (see --help)\n",
                         arg.c_str());
            return 2;
        }
        const char* value = argv[++k];
        double number = 0;
        bool ok = true;
        auto probability = [&](double& target) {
            ok = ParseNumber(value, 0, 1, number);
            target = number;
        };
        if (arg == "--bind") {
            bind = value;
        } else if (arg == "--port") {
            ok = ParseNumber(value, 0, 65535, port) && port == static_cast<int>(port);
        } else if (arg == "--bl-version") {
            unsigned major = 0, minor = 0;
            char extra = 0;
            ok = std::sscanf(value, "%u.%u%c", &major, &minor, &extra) == 2 && major < 256 &&
                 minor < 256;
            device.versionMajor = static_cast<uint8_t>(major);
            device.versionMinor = static_cast<uint8_t>(minor);
        } else if (arg == "--erase-delay") {
            ok = ParseNumber(value, 0, 600000, number);
            device.eraseDelayMs = static_cast<uint32_t>(number);
        } else if (arg == "--lose-records-after") {
            ok = ParseNumber(value, 1, 4e9, number) &&
                 number == static_cast<double>(static_cast<uint32_t>(number));
            device.loseRecordsAfter = static_cast<uint32_t>(number);
        } else if (arg == "--delay-ms") {
            ok = ParseNumber(value, 0, 600000, number);
            faults.delayMs = static_cast<uint32_t>(number);
        } else if (arg == "--dump") {
            dump = value;
        } else if (arg == "--max-seconds") {
            ok = ParseNumber(value, 0, 1e6, maxSeconds);
        } else if (arg == "--seed") {
            ok = ParseNumber(value, 0, 1.8e19, number);
            faults.seed = static_cast<uint64_t>(number);
        } else if (arg == "--drop-requests") {
            probability(faults.dropRequest);
        } else if (arg == "--drop-answers") {
            probability(faults.dropAnswer);
        } else if (arg == "--duplicate") {
            probability(faults.duplicate);
        } else if (arg == "--corrupt") {
            probability(faults.corrupt);
        } else if (arg == "--delay") {
            probability(faults.delay);
        } else if (arg == "--split") {
            probability(faults.split);
        } else if (arg == "--noise") {
            probability(faults.noise);
        } else if (arg == "--fault-codes") {
            faults.codes = 0;
            std::string list = value;
            size_t at = 0;
            while (ok && at <= list.size()) {
                size_t comma = list.find(',', at);
                std::string item =
                    list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                ok = ParseNumber(item.c_str(), 0, 31, number) && number == static_cast<int>(number);
                if (ok)
                    faults.codes |= 1u << static_cast<int>(number);
                if (comma == std::string::npos)
                    break;
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "tarvel-sim: unknown option '%s' (see --help)\n", arg.c_str());
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "tarvel-sim: bad value '%s' for %s\n", value, arg.c_str());
            return 2;
        }
    }

    CSimServer server(device, faults);
    std::string error;
    std::string where;
    if (serial) {
        if (!server.OpenPty(where, error)) {
            std::fprintf(stderr, "tarvel-sim: %s\n", error.c_str());
            return 2;
        }
    } else {
        if (!server.Bind(bind, static_cast<uint16_t>(port), error)) {
            std::fprintf(stderr, "tarvel-sim: %s\n", error.c_str());
            return 2;
        }
        where = bind + ":" + std::to_string(server.Port());
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("tarvel-sim listening on %s\n", where.c_str());
    std::fflush(stdout);

    std::thread timer;
    if (maxSeconds > 0) {
        timer = std::thread([maxSeconds] {
            auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSeconds);
            while (!g_stop.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            g_stop.store(true);
        });
    }
    server.Serve(g_stop);
    if (timer.joinable())
        timer.join();

    int status = 0;
    if (!dump.empty()) {
        FILE* out = std::fopen(dump.c_str(), "wb");
        const auto& flash = server.Device().Flash();
        if (!out || std::fwrite(flash.data(), 1, flash.size(), out) != flash.size()) {
            std::fprintf(stderr, "tarvel-sim: cannot write '%s': %s\n", dump.c_str(),
                         std::strerror(errno));
            status = 2;
        }
        if (out)
            std::fclose(out);
    }
    if (!quiet) {
        const SimCounters& c = server.Device().Counters();
        const SimFaultCounters& f = server.FaultCounters();
        std::fprintf(stderr,
                     "tarvel-sim: %u %s, %u requests: %u version, %u erase, %u program "
                     "(%u records), %u verify, %u run-application\n",
                     server.Datagrams(), serial ? "reads" : "datagrams", c.frames,
                     c.versionRequests, c.erases, c.programFrames, c.records, c.verifies,
                     c.runApplication);
        std::fprintf(stderr,
                     "tarvel-sim: faults: %u requests dropped, %u answers dropped, %u duplicated, "
                     "%u corrupted, %u delayed, %u split, %u noise\n",
                     f.droppedRequests, f.droppedAnswers, f.duplicated, f.corrupted, f.delayed,
                     f.split, f.noise);
    }
    return status;
}
