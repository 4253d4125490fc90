// tarvel-flash station against simulated boards that are seated and taken out while it runs:
// UDP slots on 127.0.0.1, a serial slot on a pseudo-terminal, a USB slot through the stand-in
// hidapi library.

#include "frame_helpers.h"
#include "sim/sim_server.h"
#include "sim_fixtures.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. The process class below copies the pointers to
// pass the test's own environment on.
extern char** environ;

using namespace tarvel;
using nlohmann::json;

namespace {

// tarvel-flash run with its JSON Lines read as they come; stderr goes to a file of its own.
class CStationProcess {
public:
    // Starts the program with its standard output on a pipe and its standard error in a file, so
    // neither stream can hold up the other. The settings in env are added to the environment the
    // test itself runs in.
    CStationProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : m_errors("") {
        std::vector<std::string> words = {TARVEL_FLASH_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must be complete before this loop:
        // a later insert could move the strings. The same goes for settings below.
        for (auto& w : words)
            argv.push_back(w.data());
        // posix_spawn finds the end of both arrays by a null pointer.
        argv.push_back(nullptr);
        std::vector<std::string> settings = env;
        std::vector<char*> envp;
        for (char** p = environ; *p; ++p)
            envp.push_back(*p);
        for (auto& s : settings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child in the order they are added: the pipe's write end becomes
        // standard output, and the read end, which belongs to the test, is closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // There is no O_CREAT here, so the file has to exist already. m_errors is set up before
        // the constructor's body runs.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_errors.Path().c_str(),
                                         O_WRONLY | O_TRUNC, 0);
        EXPECT_EQ(::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent has closed its own write end by now. If it were still open, ReadAll would
        // wait for more output after the child had gone.
        m_out = ::fdopen(out[0], "r");
    }
    // A test that returns early through a failed ASSERT leaves the child running. It is killed and
    // reaped here. After Wait, m_pid is -1 and this part is skipped.
    ~CStationProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_out)
            std::fclose(m_out);
    }
    // Valid until Wait, which sets it to -1. kill with -1 would signal every process the user may
    // signal, so threads that send signals are joined before Wait is called.
    pid_t Pid() const { return m_pid; }
    // Every event until the output ends, each handed to onEvent as it comes.
    void ReadAll(const std::function<void(const json&)>& onEvent) {
        // A line has to fit in here with its newline. A longer one would arrive in pieces, and the
        // pieces would be reported as not JSON.
        char line[65536];
        while (std::fgets(line, sizeof line, m_out)) {
            json event = json::parse(line, nullptr, false);
            EXPECT_FALSE(event.is_discarded()) << "not JSON: " << line;
            if (event.is_discarded())
                continue;
            // Stored before the callback runs. The callback runs on the reading thread, so the
            // next line is not taken until it returns, while the station itself runs on.
            events.push_back(event);
            onEvent(event);
        }
    }
    // Returns the exit status, or -1 when a signal ended the process. Call it after ReadAll: a
    // child blocked on a full pipe would never exit.
    int Wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // The number may be given to another process once the child is reaped, so the destructor
        // must not use it again.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads the file afresh at each call, so it also works while the process is still running and
    // gives what has been written so far.
    std::string Errors() const {
        std::ifstream in(m_errors.Path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<json> events;

private:
    CTempFile m_errors;
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
};

// A board: a simulator serving while the board is seated (on the slot's UDP port, terminal or
// HID socket), and what it held when it was taken out.
struct Board {
    // Null once the board has been taken out. The two fields below are filled in by TakeOut and
    // mean nothing before it.
    std::unique_ptr<CSimServer> server;
    std::vector<uint8_t> flash;
    uint32_t erases = 0;
};

// The port is fixed by the caller, so that successive boards can turn up at the address one slot
// watches. The board answers as soon as this returns.
std::unique_ptr<CSimServer> SeatUdp(uint16_t port, const SimDeviceConfig& config = {},
                                    const SimFaults& faults = {}) {
    auto server = std::make_unique<CSimServer>(config, faults);
    std::string error;
    EXPECT_TRUE(server->Bind("127.0.0.1", port, error)) << error;
    server->Start();
    return server;
}

// Takes the board out: the simulator stops and its socket closes; what it held is kept.
void TakeOut(Board& board) {
    // The order matters: the simulator is stopped before its flash and counters are read, and
    // destroyed last, which frees the port for the next board. The server must not be null.
    board.server->Stop();
    board.flash = board.server->Device().Flash();
    board.erases = board.server->Device().Counters().erases;
    board.server.reset();
}

uint16_t FreeUdpPort() {
    CSimServer probe({}, {});
    std::string error;
    // Port 0 lets the system choose. The probe closes its socket on return, so a board can be
    // seated on that port later, or the slot can be left empty.
    EXPECT_TRUE(probe.Bind("127.0.0.1", 0, error)) << error;
    return probe.Port();
}

// Keeps the order in which the events came. An event without an "event" field counts as the empty
// kind and is not found.
std::vector<json> Of(const std::vector<json>& events, const std::string& kind) {
    std::vector<json> found;
    for (const json& e : events)
        if (e.value("event", "") == kind)
            found.push_back(e);
    return found;
}

} // namespace

// Three slots: one starts empty, one gets a board that fails verification first. Each board is
// taken out once its slot says so and the next is seated once the slot waits again; --boards 6
// ends the run.
TEST(Station, ThreeUdpSlotsFlashEachSeatedBoardOnce) {
    std::string text = SmallFirmware(3);
    CTempFile hex(text);
    const std::vector<uint8_t> expected = ImageOf(hex.Path());
    const uint16_t ports[3] = {FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
    std::map<std::string, std::vector<Board>> boards; // by slot, in the order seated
    std::map<std::string, uint16_t> portOf;
    std::vector<std::string> names;
    for (uint16_t port : ports) {
        names.push_back("udp:127.0.0.1:" + std::to_string(port));
        portOf[names.back()] = port;
    }
    // With --rounds 1 the records this board loses are not sent again, so it has to end as
    // verification-failed.
    SimDeviceConfig losing;
    losing.loseRecordsAfter = 20;
    boards[names[0]].push_back({SeatUdp(ports[0]), {}, 0});
    boards[names[1]].push_back({SeatUdp(ports[1], losing), {}, 0});

    CStationProcess station({"station", hex.Path(), "--json", "--rounds", "1", "--boards", "6",
                             "--udp", names[0].substr(4), "--udp", names[1].substr(4), "--udp",
                             names[2].substr(4)});
    station.ReadAll([&](const json& e) {
        if (e["event"] != "slot")
            return;
        // A waiting slot gets a board if it has had fewer than two and the last one is out. Slot 3
        // has had none, so its first "waiting" seats one. A slot whose board is still in is left
        // alone. Three slots with two boards each make the 6 that end the run.
        auto& seated = boards[e["slot"]];
        if (e["state"] == "remove")
            TakeOut(seated.back());
        else if (e["state"] == "waiting" && seated.size() < 2 &&
                 (seated.empty() || !seated.back().server))
            seated.push_back({SeatUdp(portOf[e["slot"]]), {}, 0});
    });
    // One failed board among six is enough for exit status 1.
    EXPECT_EQ(station.Wait(), 1) << station.Errors();

    std::vector<json> results = Of(station.events, "result");
    ASSERT_EQ(results.size(), 6u) << station.Errors();
    std::map<std::string, int> lastOfSlot;
    std::set<int> runWide;
    for (const json& r : results) {
        std::string slot = r["slot"];
        EXPECT_EQ(r["target"], slot);
        // slot_board counts from 1 within its slot. A slot not yet in the map starts at 0, so its
        // first result must say 1.
        EXPECT_EQ(r["slot_board"].get<int>(), lastOfSlot[slot] + 1) << r.dump();
        lastOfSlot[slot] = r["slot_board"];
        runWide.insert(r["board"].get<int>());
        bool theLosingBoard = slot == names[1] && r["slot_board"] == 1;
        EXPECT_EQ(r["status"], theLosingBoard ? "verification-failed" : "ok") << r.dump();
    }
    // "board" counts over the whole run. The slots finish in no fixed order, so the numbers are
    // compared as a set: none missing, none twice.
    EXPECT_EQ(runWide, (std::set<int>{1, 2, 3, 4, 5, 6}));
    for (const auto& name : names)
        EXPECT_EQ(lastOfSlot[name], 2) << name;

    const json& summary = station.events.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["boards"], 6);
    EXPECT_EQ(summary["passed"], 5);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["crc"], results[0]["crc"]);
    ASSERT_EQ(summary["slots"].size(), 3u);
    // Slots are summed up in the order of the --udp options, so index 1 is the slot with the
    // losing board.
    EXPECT_EQ(summary["slots"][1]["failed"], 1);

    for (auto& [slot, seated] : boards) {
        ASSERT_EQ(seated.size(), 2u) << slot;
        for (size_t k = 0; k < seated.size(); ++k) {
            Board& board = seated[k];
            if (board.server) // the last boards are still seated when the run ends
                TakeOut(board);
            // A second erase would mean the board was flashed again while it stayed in its slot.
            // This holds for the failing board too.
            EXPECT_EQ(board.erases, 1u) << slot << " board " << k + 1;
            // The losing board lacks records by design, so its flash is not compared.
            if (!(slot == names[1] && k == 0)) {
                EXPECT_TRUE(board.flash == expected) << slot << " board " << k + 1;
            }
        }
    }
}

// Boards that answer a look slowly (12 to 200 ms) or lose 70 % of their answers to it are each
// flashed once, and seen as seated while they stay; a board swapped for a blank one within half
// a second is flashed too.
TEST(Station, EverySeatedBoardIsFlashedOnceHoweverItAnswers) {
    CTempFile hex(SmallFirmware(5));
    const std::vector<uint8_t> expected = ImageOf(hex.Path());
    // A mask with one bit for each command code. The faults touch the version answers the station
    // looks for boards with, and leave erasing, programming and verifying alone.
    const uint32_t versionOnly = 1u << CMD_GET_VERSION;
    std::vector<SimFaults> kinds;
    for (uint32_t ms : {12u, 40u, 80u, 200u})
        kinds.push_back({.seed = ms, .delay = 1.0, .delayMs = ms, .codes = versionOnly});
    // The fixed seed is there so that the pattern of lost answers does not depend on the run.
    kinds.push_back({.seed = 7, .dropAnswer = 0.7, .codes = versionOnly});
    kinds.push_back({}); // swapped
    // There is no --boards here: the run goes on until the stopper thread sends SIGINT.
    std::vector<std::string> args = {"station", hex.Path(), "--json", "--rounds", "1"};
    std::map<std::string, std::vector<Board>> boards;
    std::vector<std::string> names;
    for (const SimFaults& faults : kinds) {
        uint16_t port = FreeUdpPort();
        names.push_back("udp:127.0.0.1:" + std::to_string(port));
        boards[names.back()].push_back({SeatUdp(port, {}, faults), {}, 0});
        args.insert(args.end(), {"--udp", names.back().substr(4)});
    }
    const std::string swapped = names.back();
    CStationProcess station(args);
    // Counted on the reading thread and watched by the stopper thread, hence atomic, as is done.
    std::atomic<int> results{0};
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        // Once every board is flashed, long enough for a board taken for removed (2 s) to be
        // looked at again, then Ctrl-C.
        for (int k = 0; k < 600 && results.load() < 7; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Up to 6 s more, in steps of 100 ms, unless the output has already ended. A board flashed
        // twice by mistake would show up in this time as an extra result.
        for (int k = 0; k < 60 && !done.load(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(station.Pid(), SIGINT);
    });
    station.ReadAll([&](const json& e) {
        if (e["event"] == "result")
            ++results;
        // The size check makes the swap happen once: the second board in this slot stays in after
        // its own "remove".
        if (e["event"] == "slot" && e["slot"] == swapped && e["state"] == "remove" &&
            boards[swapped].size() == 1) {
            TakeOut(boards[swapped].back());
            // The slot is empty for 300 ms, then a blank board answers on the same port. Without
            // noticing the gap, the station would take it for the board it has just flashed.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            uint16_t port =
                static_cast<uint16_t>(std::stoi(swapped.substr(swapped.rfind(':') + 1)));
            boards[swapped].push_back({SeatUdp(port), {}, 0});
        }
    });
    // Set once the output has ended, so the stopper need not sit out its 6 s. It is joined before
    // Wait because it still uses the process id.
    done = true;
    stopper.join();
    station.Wait();

    std::map<std::string, int> flashed;
    for (const json& r : Of(station.events, "result")) {
        EXPECT_EQ(r["status"], "ok") << r.dump();
        ++flashed[r["slot"].get<std::string>()];
    }
    // Six slots give seven results, the number the stopper waits for: two from the swapped slot
    // and one from each of the others.
    for (const std::string& name : names)
        EXPECT_EQ(flashed[name], name == swapped ? 2 : 1) << name << "\n" << station.Errors();
    for (auto& [slot, seated] : boards)
        for (Board& board : seated) {
            if (board.server)
                TakeOut(board);
            EXPECT_EQ(board.erases, 1u) << slot;
            EXPECT_TRUE(board.flash == expected) << slot;
        }
}

TEST(Station, SigtermEndsTheBoardInProgressWithAResultAndTheSummary) {
    CTempFile hex(SmallFirmware(4));
    SimDeviceConfig slowErase;
    // Erasing takes 8 s, which leaves ample time for the signal to arrive while the board is still
    // in that phase.
    slowErase.eraseDelayMs = 8000;
    // Nothing is ever seated on the second port. Its slot must add neither a result nor a board to
    // the summary.
    const uint16_t port = FreeUdpPort(), empty = FreeUdpPort();
    auto board = SeatUdp(port, slowErase);
    std::string name = "udp:127.0.0.1:" + std::to_string(port);
    CStationProcess station({"station", hex.Path(), "--json", "--udp", name.substr(4), "--udp",
                             "127.0.0.1:" + std::to_string(empty)});
    bool terminated = false;
    station.ReadAll([&](const json& e) {
        if (!terminated && e["event"] == "phase" && e["phase"] == "erasing") {
            ::kill(station.Pid(), SIGTERM);
            terminated = true;
        }
    });
    EXPECT_TRUE(terminated);
    // An interrupted board gives status 2, not the 1 of a board that failed verification.
    EXPECT_EQ(station.Wait(), 2) << station.Errors();
    std::vector<json> results = Of(station.events, "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["slot"], name);
    EXPECT_EQ(results[0]["status"], "error");
    EXPECT_EQ(results[0]["error"], "interrupted");
    ASSERT_FALSE(station.events.empty());
    EXPECT_EQ(station.events.back()["event"], "summary");
    EXPECT_EQ(station.events.back()["boards"], 1);
    EXPECT_EQ(station.events.back()["failed"], 1);
}

// The command after each board: the result in its environment, its argument as written, and a
// failure that is told while the station goes on to the next board.
TEST(Station, OnResultCommandGetsTheResultAndAFailingOneIsTold) {
    CTempFile hex(SmallFirmware(5));
    CTempFile record("");
    // Appends six lines for each board: slot, result, serial number or "none" if that variable is
    // unset, seconds, number of arguments and the first argument. It then exits with 3 so that the
    // station has a failure to tell.
    CTempFile script("#!/bin/sh\n"
                     "printf '%s\\n' \"$TARVEL_SLOT\" \"$TARVEL_RESULT\" "
                     "\"${TARVEL_SERIAL_NUMBER-none}\" \"$TARVEL_SECONDS\" \"$#\" \"$1\" >> \"" +
                     record.Path() + "\"\nexit 3\n");
    ::chmod(script.Path().c_str(), 0755);
    // Only the path is wanted. The file is removed again, so there is no stored number and
    // counting begins at --serial-number-start.
    CTempFile counter("");
    ::unlink(counter.Path().c_str());
    const uint16_t port = FreeUdpPort();
    std::string name = "udp:127.0.0.1:" + std::to_string(port);
    std::vector<Board> seated;
    seated.push_back({SeatUdp(port), {}, 0});
    // The whole command is one option value. The single quotes inside it must keep the blanks and
    // double quotes together as one argument, which the script shows by writing "$#" and "$1".
    CStationProcess station({"station", hex.Path(), "--json", "--udp", name.substr(4), "--boards",
                             "2", "--serial-number", "0x1D00D000:4", "--serial-number-file",
                             counter.Path(), "--serial-number-start", "7", "--on-result",
                             script.Path() + " 'blanks and \"quotes\" stay'"});
    station.ReadAll([&](const json& e) {
        if (e["event"] != "slot")
            return;
        if (e["state"] == "remove")
            TakeOut(seated.back());
        else if (e["state"] == "waiting" && !seated.back().server)
            seated.push_back({SeatUdp(port), {}, 0});
    });
    // Both boards passed, and a command that ran but ended with 3 does not change the station's
    // own status.
    EXPECT_EQ(station.Wait(), 0) << station.Errors();
    std::vector<json> results = Of(station.events, "result");
    ASSERT_EQ(results.size(), 2u);
    std::vector<json> hooks = Of(station.events, "hook");
    ASSERT_EQ(hooks.size(), 2u) << station.Errors();
    // The failure is told twice, in the JSON event and on standard error.
    EXPECT_NE(hooks[0]["error"].get<std::string>().find("ended with status 3"), std::string::npos);
    EXPECT_NE(station.Errors().find("ended with status 3"), std::string::npos);

    std::ifstream in(record.Path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 12u);
    for (int board = 0; board < 2; ++board) {
        const std::string* l = &lines[board * 6];
        EXPECT_EQ(l[0], name);
        EXPECT_EQ(l[1], "ok");
        // 7 for the first board, then 8. The results below must carry the same numbers.
        EXPECT_EQ(l[2], std::to_string(7 + board));
        EXPECT_GT(std::stod(l[3]), 0.0);
        EXPECT_EQ(l[4], "1");
        EXPECT_EQ(l[5], "blanks and \"quotes\" stay");
        EXPECT_EQ(results[board]["serial_number"], 7 + board);
    }
}

// A lamp that cannot start lights for no board: the run fails although its boards passed.
TEST(Station, AnOnResultCommandThatCannotStartFailsTheRun) {
    CTempFile hex(SmallFirmware(6));
    const uint16_t port = FreeUdpPort();
    Board board{SeatUdp(port), {}, 0};
    CStationProcess station({"station", hex.Path(), "--json", "--udp",
                             "127.0.0.1:" + std::to_string(port), "--boards", "1", "--on-result",
                             "/nonexistent/tarvel-lamp"});
    station.ReadAll([](const json&) {});
    // The board's own result stays "ok". The status of 2 comes from the command, in contrast to a
    // command that starts and then fails, which leaves the status at 0.
    EXPECT_EQ(station.Wait(), 2) << station.Errors();
    std::vector<json> results = Of(station.events, "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["status"], "ok");
    ASSERT_EQ(Of(station.events, "hook").size(), 1u);
    EXPECT_EQ(station.events.back()["event"], "summary");
    EXPECT_EQ(station.events.back()["hooks_not_started"], 1);
}

// Files the programs it starts may write grow no longer than 512 bytes, the way a full disk
// refuses them (EFBIG, with SIGXFSZ ignored, as both are inherited); the test's own files are
// written before and after.
class CFileSizeLimit {
public:
    CFileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_before;
        small.rlim_cur = 512;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~CFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_before{};
    void (*m_handler)(int) = SIG_DFL;
};

// Keeping the record is a board's last step: a board flashed well whose record cannot be kept
// (no room in the results file's file system) is never told "ok", on standard output, to the
// --on-result command or by the exit status, in a station and in a flash alike.
TEST(Station, ABoardWhoseRecordCannotBeKeptIsNeverToldOk) {
    CTempFile hex(SmallFirmware(5));
    const std::string earlier =
        "{\"event\":\"note\",\"text\":\"" + std::string(600, 'x') + "\"}\n"; // past 512
    struct Case {
        const char* name;
        bool station;
    } cases[] = {{"station", true}, {"flash", false}};
    for (const Case& c : cases) {
        CTempFile kept(earlier, ".jsonl");
        CTempFile told("");
        const uint16_t port = FreeUdpPort();
        Board board{SeatUdp(port), {}, 0};
        const std::string target = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> args = {"--json", "--results", kept.Path(), "--udp", target};
        if (c.station) {
            args.insert(args.begin(), {"station", hex.Path(), "--boards", "1", "--on-result",
                                       "/bin/sh -c 'echo $TARVEL_RESULT > \"$0\"' " + told.Path()});
        } else {
            args.insert(args.begin(), {"flash", hex.Path()});
        }
        std::unique_ptr<CStationProcess> run;
        {
            CFileSizeLimit limit;
            run = std::make_unique<CStationProcess>(args);
        }
        run->ReadAll([](const json&) {});
        EXPECT_EQ(run->Wait(), 2) << c.name << ": " << run->Errors();
        std::vector<json> results = Of(run->events, "result");
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0]["status"], "unrecorded") << results[0].dump();
        EXPECT_EQ(results[0]["exit"], 2) << results[0].dump();
        EXPECT_NE(results[0].value("error", "").find("its record was not kept in the results file"),
                  std::string::npos)
            << results[0].dump();
        for (const json& e : run->events)
            EXPECT_NE(e.value("status", ""), "ok") << c.name << ": " << e.dump();
        if (c.station) {
            std::ifstream in(told.Path());
            std::string status;
            in >> status;
            EXPECT_EQ(status, "unrecorded");
        }
        EXPECT_EQ(ReadFileText(kept.Path()).substr(0, earlier.size()), earlier) << c.name;
        TakeOut(board);
    }
}

// One slot's record never holds up another slot: while the first board's record waits for the
// results file's lock (another process holds it), the second slot goes on flashing; once the
// lock is let go, both boards are kept, in the order they ended.
TEST(Station, ASlotFlashesOnWhileAnotherSlotsRecordWaitsForTheFile) {
    CTempFile hex(SmallFirmware(6));
    CTempFile kept("", ".jsonl");
    const uint16_t fast = FreeUdpPort(), slow = FreeUdpPort();
    Board first{SeatUdp(fast), {}, 0};
    Board second{SeatUdp(slow, {.eraseDelayMs = 3000}), {}, 0};
    const std::string a = "udp:127.0.0.1:" + std::to_string(fast);
    const std::string b = "udp:127.0.0.1:" + std::to_string(slow);
    int locker = ::open(kept.Path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(locker, 0);
    ASSERT_EQ(::flock(locker, LOCK_EX), 0); // as another station appending would
    CStationProcess station({"station", hex.Path(), "--json", "--boards", "2", "--results",
                             kept.Path(), "--udp", a.substr(4), "--udp", b.substr(4)});
    bool firstVerifying = false, heldOn = false, released = false;
    std::vector<std::string> order; // "phase"/"progress"/"result" of b and result of a
    station.ReadAll([&](const json& e) {
        const std::string what = e.value("event", ""), slot = e.value("slot", "");
        if (slot == a && what == "phase" && e.value("phase", "") == "verifying")
            firstVerifying = true;
        if (slot == a && what == "result")
            order.push_back("a result");
        if (slot == b && (what == "phase" || what == "progress") && firstVerifying && !released) {
            // The first board is done and waits for the lock; the second one is told of.
            heldOn = heldOn || e.value("phase", "") == "programming" || what == "progress";
            if (heldOn) {
                order.push_back("b flashing");
                ::flock(locker, LOCK_UN);
                released = true;
            }
        }
    });
    ::close(locker);
    EXPECT_EQ(station.Wait(), 0) << station.Errors();
    ASSERT_FALSE(order.empty()) << station.Errors();
    EXPECT_EQ(order.front(), "b flashing") << "the second slot waited for the first one's record";
    std::vector<json> results = Of(station.events, "result");
    ASSERT_EQ(results.size(), 2u);
    for (const json& r : results)
        EXPECT_EQ(r["status"], "ok") << r.dump();
    // Kept whole, in the order the boards ended, the summary last.
    std::istringstream lines(ReadFileText(kept.Path()));
    std::vector<json> file;
    for (std::string line; std::getline(lines, line);)
        file.push_back(json::parse(line));
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[0]["slot"], a);
    EXPECT_EQ(file[0]["board"], 1);
    EXPECT_EQ(file[1]["slot"], b);
    EXPECT_EQ(file[1]["board"], 2);
    EXPECT_EQ(file[2]["event"], "summary");
    TakeOut(first);
    TakeOut(second);
}

// A command that hangs is ended at its limit (10 s), with what it started, and the run goes on
// to its end.
TEST(Station, AHangingOnResultCommandIsEndedAndTold) {
    CTempFile hex(SmallFirmware(8));
    const uint16_t port = FreeUdpPort();
    Board board{SeatUdp(port), {}, 0};
    // Receives the process id of the command's sleep. The path follows the script text of sh -c,
    // so the shell sees it as $0.
    CTempFile marker("");
    // The shell waits on a child of its own: both must go.
    CStationProcess station({"station", hex.Path(), "--json", "--boards", "1", "--udp",
                             "127.0.0.1:" + std::to_string(port), "--on-result",
                             "/bin/sh -c 'sleep 60 & echo $! > \"$0\"; wait' " + marker.Path()});
    station.ReadAll([](const json&) {});
    // The hang is told as a hook event but does not fail the run, since the command did start.
    EXPECT_EQ(station.Wait(), 0) << station.Errors();
    std::vector<json> hooks = Of(station.events, "hook");
    ASSERT_EQ(hooks.size(), 1u) << station.Errors();
    EXPECT_NE(hooks[0]["error"].get<std::string>().find("ran past 10 s and was ended"),
              std::string::npos)
        << hooks[0].dump();
    EXPECT_EQ(Of(station.events, "result").at(0)["status"], "ok");
    std::ifstream in(marker.Path());
    pid_t sleeper = 0;
    // Without a process id there is nothing to look up below, so the test stops here.
    ASSERT_TRUE(in >> sleeper);
    // Killed with it (the signal lands as soon as the child runs), then reaped by init.
    auto stateOf = [&] {
        // The first three fields of this Linux file are the process id, the name in brackets and
        // the state letter. If the process no longer exists the file does not open, the reads
        // change nothing and "gone" stays.
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string pid, name, state = "gone";
        stat >> pid >> name >> state;
        return state;
    };
    std::string state = stateOf();
    // Polls for up to 5 s, 500 times 10 ms. "Z" is a process that has ended but is not yet reaped,
    // which counts as ended here.
    for (int k = 0; k < 500 && state != "gone" && state != "Z"; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = stateOf();
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << "the command's child is " << state;
    TakeOut(board);
}

// Ctrl-C while the command runs ends it, with what it started, and the station at once, with
// its summary: it never waits out the command's limit.
TEST(Station, CtrlCDuringTheOnResultCommandEndsItAndTheStation) {
    // The setup is that of the hanging command above, but with no --boards, so it is the signal
    // that ends the run.
    CTempFile hex(SmallFirmware(9));
    const uint16_t port = FreeUdpPort();
    Board board{SeatUdp(port), {}, 0};
    CTempFile marker("");
    CStationProcess station({"station", hex.Path(), "--json", "--udp",
                             "127.0.0.1:" + std::to_string(port), "--on-result",
                             "/bin/sh -c 'sleep 60 & echo $! > \"$0\"; wait' " + marker.Path()});
    std::thread interrupt([&] {
        // The marker is filled once the command has started its child, so the signal is sure to
        // land while the command runs. After 30 s the signal is sent anyway, and the checks below
        // then fail rather than hang.
        for (int k = 0; k < 3000 && ReadFileText(marker.Path()).empty(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(station.Pid(), SIGINT);
    });
    station.ReadAll([](const json&) {});
    interrupt.join();
    station.Wait();
    std::vector<json> hooks = Of(station.events, "hook");
    ASSERT_EQ(hooks.size(), 1u) << station.Errors();
    // The text differs from that of a command ended at its 10 s limit, so this also shows which of
    // the two ended it.
    EXPECT_NE(hooks[0]["error"].get<std::string>().find("was ended as the station stopped"),
              std::string::npos)
        << hooks[0].dump();
    EXPECT_EQ(station.events.back()["event"], "summary");
    // atoi gives 0 for an empty marker, and the next line stops the test before that 0 is looked
    // up as a process.
    pid_t sleeper = std::atoi(ReadFileText(marker.Path()).c_str());
    ASSERT_GT(sleeper, 0);
    std::string state;
    // Looks for up to 5 s, as the killed child may take a moment to disappear or turn into "Z".
    for (int k = 0; k < 500; ++k) {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string pid, name;
        state = "gone";
        stat >> pid >> name >> state;
        if (state == "gone" || state == "Z")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << "the command's child is " << state;
    TakeOut(board);
}

namespace {

// A serial board carries its port: seated, a symbolic link names the simulator's terminal;
// taken out, the link and the terminal are gone.
void SeatSerial(std::vector<Board>& boards, const std::string& link) {
    // If an ASSERT fails here, this function returns without adding the board to the list. The
    // caller goes on.
    Board board{std::make_unique<CSimServer>(SimDeviceConfig{}, SimFaults{}), {}, 0};
    std::string pty, error;
    ASSERT_TRUE(board.server->OpenPty(pty, error)) << error;
    // The simulator serves before the link exists, so a station that finds the port also finds a
    // board answering on it.
    board.server->Start();
    ASSERT_EQ(::symlink(pty.c_str(), link.c_str()), 0);
    boards.push_back(std::move(board));
}

// The link goes first, so the station cannot find the path again while the terminal behind it is
// being closed.
void TakeOutSerial(Board& board, const std::string& link) {
    ::unlink(link.c_str());
    TakeOut(board);
}

void SeatHid(std::vector<Board>& boards, const std::string& path) {
    Board board{std::make_unique<CSimServer>(SimDeviceConfig{}, SimFaults{}), {}, 0};
    std::string error;
    ASSERT_TRUE(board.server->OpenHid(path, SimHidIdentity{}, error)) << error;
    board.server->Start();
    boards.push_back(std::move(board));
}

// Unplugged: enumeration no longer finds it.
void TakeOutHid(Board& board) {
    // UnplugHid needs the server, so it comes before TakeOut, which destroys it. TakeOut calls
    // Stop a second time, so Stop has to allow that.
    board.server->Stop();
    board.server->UnplugHid();
    TakeOut(board);
}

} // namespace

TEST(Station, SerialAndUsbSlotsSeeBoardsArriveAndLeave) {
    CTempFile hex(SmallFirmware(6));
    const std::vector<uint8_t> expected = ImageOf(hex.Path());
    // mkdtemp replaces the six X in place, so it needs a string it may write to.
    std::string pattern = "/tmp/tarvel-station-XXXXXX";
    std::string folder = ::mkdtemp(pattern.data());
    const std::string link = folder + "/ttyBOARD";
    const std::string hidFolder = folder + "/hid";
    ASSERT_EQ(::mkdir(hidFolder.c_str(), 0700), 0);
    const std::string hidPath = hidFolder + "/hidraw-sim1";
    std::vector<Board> serial;
    std::vector<Board> usb;
    SeatHid(usb, hidPath); // the serial slot starts empty
    CStationProcess station(
        {"station", hex.Path(), "--json", "--boards", "4", "--serial", link, "--usb", "04D8:003C"},
        {"LD_LIBRARY_PATH=" HIDAPI_STANDIN_DIR, "TARVEL_HID_SIM=" + hidFolder});
    // Tells the two slots apart: an event with any other slot name belongs to the USB slot.
    const std::string serialName = "serial:" + link;
    station.ReadAll([&](const json& e) {
        if (e["event"] != "slot")
            return;
        bool isSerial = e["slot"] == serialName;
        if (e["state"] == "remove") {
            if (isSerial)
                TakeOutSerial(serial.back(), link);
            else
                TakeOutHid(usb.back());
        } else if (e["state"] == "waiting") {
            // The serial list is empty at first, so back() may be called only after the empty()
            // check. The USB list has held a board since before the station started and needs no
            // such check.
            if (isSerial && serial.size() < 2 && (serial.empty() || !serial.back().server))
                SeatSerial(serial, link);
            if (!isSerial && usb.size() < 2 && !usb.back().server)
                SeatHid(usb, hidPath);
        }
    });
    EXPECT_EQ(station.Wait(), 0) << station.Errors();
    std::vector<json> results = Of(station.events, "result");
    ASSERT_EQ(results.size(), 4u) << station.Errors();
    for (const json& r : results)
        EXPECT_EQ(r["status"], "ok") << r.dump();
    ASSERT_EQ(serial.size(), 2u);
    ASSERT_EQ(usb.size(), 2u);
    // The last board of each slot may still be in. Taking it out also removes the serial link,
    // which must be gone before the folder can be deleted.
    for (auto& board : serial) {
        if (board.server)
            TakeOutSerial(board, link);
        EXPECT_EQ(board.erases, 1u);
        EXPECT_TRUE(board.flash == expected);
    }
    for (auto& board : usb) {
        if (board.server)
            TakeOutHid(board);
        EXPECT_EQ(board.erases, 1u);
        EXPECT_TRUE(board.flash == expected);
    }
    ::rmdir(hidFolder.c_str());
    ::rmdir(folder.c_str());
}

// Two boards that answer to the slot's ids: the slot flashes neither and says why, until one is
// taken out; the result names the device flashed.
TEST(Station, AUsbSlotThatMatchesTwoBoardsFlashesNeither) {
    CTempFile hex(SmallFirmware(7));
    std::string pattern = "/tmp/tarvel-station-XXXXXX";
    std::string folder = ::mkdtemp(pattern.data());
    std::vector<Board> usb;
    SeatHid(usb, folder + "/hidraw-sim1");
    SeatHid(usb, folder + "/hidraw-sim2");
    CStationProcess station({"station", hex.Path(), "--json", "--boards", "1", "--usb", "04D8:003C"},
                            {"LD_LIBRARY_PATH=" HIDAPI_STANDIN_DIR, "TARVEL_HID_SIM=" + folder});
    std::string told;
    station.ReadAll([&](const json& e) {
        if (e["event"] == "slot" && e.contains("error") && told.empty()) {
            told = e["error"];
            TakeOutHid(usb[1]);
        }
    });
    EXPECT_EQ(station.Wait(), 0) << station.Errors();
    EXPECT_NE(told.find("usb:04D8:003C matches 2 attached devices: " + folder + "/hidraw-sim1"),
              std::string::npos)
        << told;
    EXPECT_NE(told.find("name one: "), std::string::npos) << told;
    std::vector<json> results = Of(station.events, "result");
    ASSERT_EQ(results.size(), 1u) << station.Errors();
    EXPECT_EQ(results[0]["status"], "ok");
    EXPECT_EQ(results[0]["device_path"], folder + "/hidraw-sim1");
    TakeOutHid(usb[0]);
    EXPECT_EQ(usb[0].erases, 1u);
    EXPECT_EQ(usb[1].erases, 0u);
    ::rmdir(folder.c_str());
}

// A port that is there but cannot be opened as one is the user's to mend: said once, while the
// slot goes on looking.
TEST(Station, ASlotThatCannotOpenItsPortSaysWhyOnce) {
    CTempFile hex(SmallFirmware(9));
    CTempFile notAPort("not a terminal");
    CStationProcess station({"station", hex.Path(), "--json", "--serial", notAPort.Path()});
    // Counts the slot events that carry an error, not the looks themselves.
    int looks = 0;
    station.ReadAll([&](const json& e) {
        if (e["event"] == "slot" && e.contains("error") && ++looks == 1) {
            // The callback holds up reading, not the station. A repeated message would wait in the
            // pipe meanwhile, be read afterwards and raise the count to 2.
            std::this_thread::sleep_for(std::chrono::milliseconds(600)); // two looks more
            ::kill(station.Pid(), SIGTERM);
        }
    });
    // No board was in progress when the signal came, so stopping counts as a normal end.
    EXPECT_EQ(station.Wait(), 0) << station.Errors();
    EXPECT_EQ(looks, 1);
    std::string errors = station.Errors();
    size_t at = errors.find("cannot look for a board");
    ASSERT_NE(at, std::string::npos) << errors;
    // Searching on from just past the first hit shows that the message stands on standard error
    // once.
    EXPECT_EQ(errors.find("cannot look for a board", at + 1), std::string::npos) << errors;
    EXPECT_EQ(station.events.back()["event"], "summary");
    EXPECT_EQ(station.events.back()["boards"], 0);
}

TEST(Station, RefusesWhatCannotRun) {
    CTempFile hex(SmallFirmware(7));
    struct Case {
        std::vector<std::string> args;
        // Text that standard error must contain, so that the refusal names the option or file at
        // fault.
        const char* says;
    } cases[] = {
        {{"station", hex.Path(), "--udp", "127.0.0.1:9", "--jobs", "2"}, "--jobs"},
        {{"station", hex.Path(), "--udp", "127.0.0.1:9", "--trace", "x"}, "--trace"},
        {{"flash", hex.Path(), "--udp", "127.0.0.1:9", "--boards", "2"}, "--boards"},
        {{"flash", hex.Path(), "--udp", "127.0.0.1:9", "--on-result", "true"}, "--on-result"},
        {{"station", hex.Path(), "--udp", "127.0.0.1:9", "--on-result", "'open"}, "quote"},
        {{"station", hex.Path(), "--udp", "127.0.0.1:9", "--udp", "127.0.0.1:9"}, "twice"},
        {{"station", "/no/such/file.hex", "--udp", "127.0.0.1:9"}, "/no/such/file.hex"},
    };
    for (const Case& c : cases) {
        CStationProcess run(c.args);
        run.ReadAll([](const json&) {});
        // Status 2 marks a refused run. The addresses have no simulator behind them, as a refusal
        // must come without a board.
        EXPECT_EQ(run.Wait(), 2) << c.says;
        EXPECT_NE(run.Errors().find(c.says), std::string::npos) << c.says << ": " << run.Errors();
    }
}

// A station keeping --results is killed (SIGKILL) at random instants while boards come and go:
// every line of the file parses, and every board the station told as done is in it.
TEST(Station, AKilledStationLosesNoBoardItToldOf) {
    CTempFile hex(SmallFirmware(11));
    // One file serves all four attempts, so a later station appends to what a killed one left
    // behind.
    CTempFile results("", ".jsonl");
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // A failure prints the seed, with which the same kill points can be drawn again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    size_t told = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint16_t ports[2] = {FreeUdpPort(), FreeUdpPort()};
        std::map<std::string, std::vector<Board>> boards;
        std::map<std::string, uint16_t> portOf;
        std::vector<std::string> args = {"station", hex.Path(),  "--json",      "--rounds",
                                         "1",       "--results", results.Path()};
        for (uint16_t port : ports) {
            std::string name = "udp:127.0.0.1:" + std::to_string(port);
            portOf[name] = port;
            boards[name].push_back({SeatUdp(port), {}, 0});
            args.insert(args.end(), {"--udp", name.substr(4)});
        }
        CStationProcess station(args);
        // Between 1 and 4 results, then 0 to 299 ms more, so the kill may land while a board is
        // being flashed, swapped or recorded.
        const size_t killAfter = 1 + random() % 4;
        const auto delay = std::chrono::milliseconds(random() % 300);
        std::vector<json> reported;
        std::thread killer;
        station.ReadAll([&](const json& e) {
            if (e["event"] == "slot") {
                auto& seated = boards[e["slot"]];
                // The check on the server keeps a repeated "remove" from taking out a board that
                // is already gone.
                if (e["state"] == "remove" && seated.back().server)
                    TakeOut(seated.back());
                else if (e["state"] == "waiting" && !seated.back().server)
                    seated.push_back({SeatUdp(portOf[e["slot"]]), {}, 0});
            } else if (e["event"] == "result") {
                reported.push_back(e);
                // The count passes this value once, so a single thread is started. Assigning to a
                // std::thread that is still joinable would end the test program.
                if (reported.size() == killAfter)
                    killer = std::thread([&station, delay] {
                        std::this_thread::sleep_for(delay);
                        ::kill(station.Pid(), SIGKILL);
                    });
            }
        });
        // No thread was started if the station ended before enough results came. Joining comes
        // before Wait, while the process id still belongs to the station.
        if (killer.joinable())
            killer.join();
        station.Wait();
        for (auto& [slot, seated] : boards)
            if (seated.back().server)
                TakeOut(seated.back());
        ASSERT_GE(reported.size(), killAfter) << station.Errors();
        // Board numbers start again with each run, and the file holds several runs, so the run id
        // is part of the key.
        std::set<std::pair<std::string, int>> kept; // run, board
        std::ifstream in(results.Path());
        for (std::string line; std::getline(in, line);) {
            json e = json::parse(line, nullptr, false);
            // A line torn by SIGKILL, or one joined to the next station's first line, would fail
            // here.
            ASSERT_FALSE(e.is_discarded()) << "attempt " << attempt << ": " << line;
            if (e["event"] == "result")
                kept.insert({e["run"].get<std::string>(), e["board"].get<int>()});
        }
        // The check goes one way: what was told must be in the file. The file may hold a board
        // more, recorded just before the kill and not yet told.
        for (const json& r : reported)
            EXPECT_TRUE(kept.count({r["run"].get<std::string>(), r["board"].get<int>()}))
                << "attempt " << attempt << ": " << r.dump();
        told += reported.size();
    }
    // Four attempts with at least one result each, so the checks above cannot have passed on empty
    // lists.
    EXPECT_GE(told, 4u);
}
