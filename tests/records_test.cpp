// Every board a production record: the fields each result and summary line carries, --results
// kept whole when runs share one file, and history finding a board again.

#include "core/system/sha256.h"
#include "core/system/system_paths.h"
#include "frame_helpers.h"
#include "include/tarvel.h"
#include "records/board_record.h"
#include "records/record_reader.h"
#include "records/results_file.h"
#include "sim_fixtures.h"
#include "tarvel_version.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tarvel;
using nlohmann::json;

namespace {

std::string Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    return Sha256Text(Sha256Of(text.data(), text.size()));
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// tarvel-flash with arguments: its exit status, its JSON Lines, and its standard error.
struct FlashRun {
    int status = -1;
    std::vector<json> events;
    std::string errors;
};

FlashRun RunFlash(const std::string& arguments) {
    CTempFile errors("", ".err");
    std::string command = std::string(TARVEL_FLASH_PATH) + " " + arguments + " 2>" + errors.Path();
    FILE* pipe = popen(command.c_str(), "r");
    FlashRun run;
    char line[65536];
    while (std::fgets(line, sizeof line, pipe)) {
        json event = json::parse(line, nullptr, false);
        EXPECT_FALSE(event.is_discarded()) << "not JSON: " << line;
        if (!event.is_discarded())
            run.events.push_back(event);
    }
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errors.Path());
    std::stringstream text;
    text << in.rdbuf();
    run.errors = text.str();
    return run;
}

// "2026-12-18T10:31:40.123Z": digits where the form has them.
bool IsUtcTime(const std::string& text) {
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != form.size())
        return false;
    for (size_t k = 0; k < form.size(); ++k)
        if (form[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[k]))
                           : text[k] != form[k])
            return false;
    return true;
}

bool IsLowerHex(const std::string& text, size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<json> Records(const std::vector<json>& events) {
    std::vector<json> records;
    for (const json& e : events)
        if (e.value("event", "") == "result" || e.value("event", "") == "summary")
            records.push_back(e);
    return records;
}

} // namespace

// One target that passes, one that fails, one refused, several targets, a station: every
// result and summary says when, which run, where and by what, and the images' and files'
// SHA-256; --results keeps exactly the lines of boards that were tried.
TEST(Records, EveryResultAndSummaryIsARecordOnItsOwn) {
    CTempFile firmware(SmallFirmware(3));
    CTempFile damaged(":020000041D00DD\n:0400000001020304F3\n:00000001FF\n");
    SimOnLoopback ok, lossy({}, {.loseRecordsAfter = 30}), a, b, station;
    const std::string file = firmware.Path(), fileSha = Sha256OfFile(file);
    struct Case {
        const char* name;
        std::string arguments;
        size_t results; // result lines
        bool kept;      // in --results
    } cases[] = {
        {"one target, ok", "flash " + file + " --udp " + ok.Target(), 1, true},
        {"one target, verification failed", "flash " + file + " --rounds 1 --udp " + lossy.Target(),
         1, true},
        {"refused (a damaged file)", "flash " + damaged.Path() + " --udp " + ok.Target(), 1, false},
        {"several targets", "flash " + file + " --udp " + a.Target() + " --udp " + b.Target(), 2,
         true},
        {"station", "station " + file + " --boards 1 --udp " + station.Target(), 1, true},
    };
    std::set<std::string> runs;
    for (const auto& c : cases) {
        CTempFile results("", ".jsonl");
        FlashRun run = RunFlash(c.arguments + " --json --results " + results.Path() +
                                " --station-id 'Line 3' --operator 'Renée K.'");
        std::vector<json> records = Records(run.events);
        ASSERT_EQ(records.size(), c.results + 1) << c.name << "\n" << run.errors;
        const std::string runId = records.front().value("run", "");
        EXPECT_TRUE(IsLowerHex(runId, 32)) << c.name << ": " << runId;
        EXPECT_TRUE(runs.insert(runId).second) << c.name << ": a run id used twice";
        for (const json& e : records) {
            const std::string where = std::string(c.name) + ": " + e.dump();
            EXPECT_EQ(e.value("run", ""), runId) << where;
            EXPECT_TRUE(IsUtcTime(e.value("started", ""))) << where;
            EXPECT_TRUE(IsUtcTime(e.value("ended", ""))) << where;
            EXPECT_LE(e.value("started", ""), e.value("ended", "")) << where;
            EXPECT_EQ(e.value("host", ""), HostName()) << where;
            EXPECT_FALSE(HostName().empty());
            EXPECT_EQ(e.value("station_id", ""), "Line 3") << where;
            EXPECT_EQ(e.value("operator", ""), "Renée K.") << where;
            EXPECT_EQ(e.value("tarvel", ""), TARVEL_VERSION) << where;
            if (e["event"] == "result" && c.kept) {
                EXPECT_TRUE(IsLowerHex(e.value("image_sha256", ""), 64)) << where;
                ASSERT_TRUE(e.contains("files")) << where;
                EXPECT_EQ(e["files"][0].value("sha256", ""), fileSha) << where;
            }
        }
        std::vector<json> kept;
        for (const std::string& line : FileLines(results.Path())) {
            json e = json::parse(line, nullptr, false);
            EXPECT_FALSE(e.is_discarded()) << c.name << ": " << line;
            kept.push_back(e);
        }
        EXPECT_EQ(kept, c.kept ? records : std::vector<json>{}) << c.name;
    }
    // A results file that cannot be written refuses the run before anything is sent.
    for (const std::string& where :
         {std::string("/nonexistent/results.jsonl"), std::string("/tmp")}) {
        FlashRun refused =
            RunFlash("flash " + file + " --results " + where + " --udp " + station.Target());
        EXPECT_EQ(refused.status, 2) << where;
        EXPECT_NE(refused.errors.find("cannot open --results '" + where + "'"), std::string::npos)
            << refused.errors;
    }
    station.server.Stop();
    EXPECT_EQ(station.server.Device().Counters().erases, 1u); // the station's board alone
    // One image for every board of one firmware without serial numbers.
    FlashRun again = RunFlash("flash " + file + " --json --udp " + ok.Target());
    FlashRun other = RunFlash("flash " + file + " --json --udp " + a.Target());
    EXPECT_EQ(Records(again.events)[0]["image_sha256"], Records(other.events)[0]["image_sha256"]);
}

// Four runs of five targets each append to one file at once: every line whole, each run's five
// results and its summary there.
TEST(Records, RunsSharingOneResultsFileNeverMixTheirLines) {
    CTempFile results("", ".jsonl");
    std::vector<std::unique_ptr<SimOnLoopback>> sims;
    std::vector<FILE*> pipes;
    for (int run = 0; run < 4; ++run) {
        std::string command = std::string(TARVEL_FLASH_PATH) + " version -q --results " +
                              results.Path() + " --station-id run" + std::to_string(run);
        for (int k = 0; k < 5; ++k) {
            sims.push_back(std::make_unique<SimOnLoopback>());
            command += " --udp " + sims.back()->Target();
        }
        pipes.push_back(popen((command + " >/dev/null 2>&1").c_str(), "r"));
    }
    for (FILE* pipe : pipes)
        EXPECT_EQ(pclose(pipe), 0);
    std::map<std::string, std::pair<int, int>> perRun; // results, summaries
    std::set<std::string> ids;
    for (const std::string& line : FileLines(results.Path())) {
        json e = json::parse(line, nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << line;
        auto& [resultsSeen, summaries] = perRun[e.value("station_id", "")];
        (e["event"] == "result" ? resultsSeen : summaries) += 1;
        ids.insert(e.value("run", ""));
    }
    EXPECT_EQ(ids.size(), 4u);
    for (int run = 0; run < 4; ++run)
        EXPECT_EQ(perRun["run" + std::to_string(run)], std::make_pair(5, 1)) << run;
}

// Four processes append long lines as fast as they can, and a writer killed in the middle of a
// line leaves it torn: every line but that one whole, none mixed with another.
TEST(Records, AppendsUnderTheLockNeverInterleaveAndATornLineStandsAlone) {
    CTempFile path("", ".jsonl");
    constexpr int WRITERS = 4, LINES = 150;
    auto lineOf = [](int writer, int k) {
        // 1 to 12 KiB, more than one write of a pipe's size, its length and writer inside.
        std::string body((k * 977 + writer * 131) % 12000 + 1000, char('a' + writer));
        return "{\"writer\":" + std::to_string(writer) + ",\"k\":" + std::to_string(k) +
               ",\"n\":" + std::to_string(body.size()) + ",\"body\":\"" + body + "\"}\n";
    };
    std::vector<pid_t> children;
    for (int writer = 0; writer < WRITERS; ++writer) {
        pid_t child = fork();
        if (child == 0) {
            CResultsFile file;
            std::string error;
            if (!file.Open(path.Path(), error))
                _exit(3);
            for (int k = 0; k < LINES; ++k)
                if (!file.Append(lineOf(writer, k), error))
                    _exit(4);
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    { // a writer killed mid-line: its part stays without an end
        std::ofstream torn(path.Path(), std::ios::app | std::ios::binary);
        torn << "{\"writer\":9,\"k\":0,\"n\":5,\"bo";
    }
    CResultsFile after;
    std::string error;
    ASSERT_TRUE(after.Open(path.Path(), error)) << error;
    ASSERT_TRUE(after.Append(lineOf(7, 0), error)) << error;
    std::map<int, int> next;
    int torn = 0;
    for (const std::string& line : FileLines(path.Path())) {
        json e = json::parse(line, nullptr, false);
        if (e.is_discarded()) {
            ++torn;
            EXPECT_EQ(line.rfind("{\"writer\":9", 0), 0u) << line.substr(0, 60);
            continue;
        }
        int writer = e["writer"], k = e["k"];
        EXPECT_EQ(k, next[writer]++) << "writer " << writer;
        EXPECT_EQ(e["body"].get<std::string>(),
                  std::string(e["n"].get<size_t>(), char('a' + writer)));
    }
    EXPECT_EQ(torn, 1);
    for (int writer = 0; writer < WRITERS; ++writer)
        EXPECT_EQ(next[writer], LINES);
    EXPECT_EQ(next[7], 1); // the line after the torn one stands on its own
}

// Two stations' results files, one ending in a torn line: history finds a board by its serial
// number in either, names the torn line, and sums up per station.
TEST(Records, HistoryFindsABoardAcrossStationsAndPastATornLine) {
    CTempFile firmware(SmallFirmware(5));
    CTempFile counterA("1000\n", ".count"), counterB("2000\n", ".count");
    CTempFile resultsA("", ".jsonl"), resultsB("", ".jsonl");
    SimOnLoopback a1, a2, b1, lossy({}, {.loseRecordsAfter = 30});
    const std::string serial = " --serial-number 0x1D00DFF0:4 --serial-number-file ";
    for (const auto& [station, results, counter, targets] :
         {std::tuple{"A", &resultsA, &counterA, " --udp " + a1.Target() + " --udp " + a2.Target()},
          std::tuple{"B", &resultsB, &counterB,
                     " --udp " + b1.Target() + " --rounds 1 --udp " + lossy.Target()}}) {
        FlashRun run =
            RunFlash("flash " + firmware.Path() + targets + serial + counter->Path() +
                     " --json --results " + results->Path() + " --station-id " + station);
        EXPECT_EQ(Records(run.events).size(), 3u) << run.errors;
    }
    { // station A was killed while it wrote a line
        std::ofstream torn(resultsA.Path(), std::ios::app | std::ios::binary);
        torn << "{\"event\":\"result\",\"tar";
    }
    const std::string files = resultsA.Path() + " " + resultsB.Path();
    FlashRun found = RunFlash("history " + files + " --serial-number 2000 --json");
    EXPECT_EQ(found.status, 0) << found.errors;
    ASSERT_EQ(found.events.size(), 1u);
    EXPECT_EQ(found.events[0]["station_id"], "B");
    EXPECT_EQ(found.events[0]["serial_number"], 2000);
    EXPECT_NE(found.errors.find(resultsA.Path() + ":4: not a record"), std::string::npos)
        << found.errors;
    // The line history gives is the file's own, byte for byte.
    std::vector<std::string> linesB = FileLines(resultsB.Path());
    EXPECT_NE(std::find(linesB.begin(), linesB.end(), found.events[0].dump()), linesB.end());

    FlashRun summary = RunFlash("history " + files + " --summary --json");
    ASSERT_EQ(summary.events.size(), 1u);
    const json& s = summary.events[0];
    EXPECT_EQ(s["boards"], 4);
    EXPECT_EQ(s["passed"], 3);
    EXPECT_EQ(s["damaged_lines"], 1);
    EXPECT_EQ(s["stations"],
              json::parse(R"([{"boards":2,"failed":0,"passed":2,"station":"A","yield":100.0},
                              {"boards":2,"failed":1,"passed":1,"station":"B","yield":50.0}])"));
    struct Case {
        std::string filter;
        int status;
        size_t boards;
    } cases[] = {
        {"--status verification-failed", 0, 1},
        {"--target " + a2.Target(), 0, 0}, // a target is named udp:...
        {"--target udp:" + a2.Target(), 0, 1},
        {"--since 2000-01-01 --until 2100-01-01", 0, 4},
        {"--until 2000-01-01", 1, 0},
        {"--serial-number 1002", 1, 0},
        {"--run " + found.events[0].value("run", "").substr(0, 6), 0, 2},
        {"--firmware " + Sha256OfFile(firmware.Path()).substr(0, 10), 0, 4},
    };
    for (const auto& c : cases) {
        FlashRun run = RunFlash("history " + files + " --json " + c.filter);
        EXPECT_EQ(run.events.size(), c.boards) << c.filter;
        if (c.boards > 0)
            EXPECT_EQ(run.status, 0) << c.filter;
        else
            EXPECT_EQ(run.status, 1) << c.filter;
    }
    FlashRun missing = RunFlash("history /nonexistent/results.jsonl");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.errors.find("cannot open '/nonexistent/results.jsonl'"), std::string::npos);
}

// A board flashed through the library keeps the record a station's board keeps: the same
// fields with the same meanings, in the file history reads; a record that cannot be kept is a
// status of its own, never a success.
TEST(Records, ABoardFlashedByTheLibraryIsFoundAsAStationsBoardIs) {
    CTempFile firmware(SmallFirmware(4));
    CTempFile results("", ".jsonl");
    SimOnLoopback sim;
    const std::string target = "udp:" + sim.Target();
    FlashRun fromCli =
        RunFlash("flash " + firmware.Path() + " --udp " + sim.Target() + " --json --results " +
                 results.Path() + " --station-id line-1 --operator kim");
    ASSERT_EQ(fromCli.status, 0) << fromCli.errors;

    tarvel_open_options options{};
    options.size = sizeof options;
    const std::string path = results.Path();
    options.results = path.c_str();
    options.station_id = "line-1";
    options.operator_name = "kim";
    tarvel_device* device = nullptr;
    tarvel_firmware* image = nullptr;
    char error[512];
    ASSERT_EQ(tarvel_firmware_load(firmware.Path().c_str(), &image, error, sizeof error), TARVEL_OK)
        << error;
    ASSERT_EQ(tarvel_open(target.c_str(), &options, &device, error, sizeof error), TARVEL_OK)
        << error;
    EXPECT_EQ(tarvel_flash(device, image, 0, 0, nullptr, nullptr), TARVEL_OK)
        << tarvel_device_error(device);
    int major = 0, minor = 0; // a question, not an operation on the board: no record
    EXPECT_EQ(tarvel_read_version(device, &major, &minor, nullptr, nullptr), TARVEL_OK);
    tarvel_close(device);

    FlashRun found = RunFlash("history " + path + " --json --target " + target);
    ASSERT_EQ(found.status, 0) << found.errors;
    ASSERT_EQ(found.events.size(), 2u);
    json cli = found.events[0], library = found.events[1];
    EXPECT_NE(cli["run"], library["run"]);
    for (json* record : {&cli, &library}) {
        EXPECT_EQ((*record)["schema"], 1);
        EXPECT_TRUE(IsUtcTime((*record)["started"]));
        for (const char* varies : {"run", "started", "ended", "seconds", "kbps"})
            record->erase(varies);
    }
    EXPECT_EQ(cli, library);

    // A file that cannot be opened refuses the handle; a record that cannot be kept (a full
    // disk) turns a flash that verified into TARVEL_ERROR_UNRECORDED, its reason told.
    options.results = "/nonexistent/results.jsonl";
    EXPECT_EQ(tarvel_open(target.c_str(), &options, &device, error, sizeof error),
              TARVEL_ERROR_UNRECORDED);
    EXPECT_NE(std::string(error).find("/nonexistent/results.jsonl"), std::string::npos) << error;
    options.results = path.c_str();
    ASSERT_EQ(tarvel_open(target.c_str(), &options, &device, error, sizeof error), TARVEL_OK)
        << error;
    const size_t before = FileLines(path).size();
    {
        // No room past the file's present end: EFBIG for the line, SIGXFSZ ignored.
        rlimit limit{}, full{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        full = limit;
        std::ifstream sized(path, std::ios::binary | std::ios::ate);
        full.rlim_cur = static_cast<rlim_t>(sized.tellg());
        auto handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
        const tarvel_status status = tarvel_flash(device, image, 0, 0, nullptr, nullptr);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, handler);
        EXPECT_EQ(status, TARVEL_ERROR_UNRECORDED);
    }
    const std::string why = tarvel_device_error(device);
    EXPECT_NE(why.find("the board's record was not kept in the results file '" + path + "'"),
              std::string::npos)
        << why;
    EXPECT_STREQ(tarvel_status_text(TARVEL_ERROR_UNRECORDED), "the record was not kept");
    EXPECT_EQ(FileLines(path).size(), before);
    tarvel_close(device);
    tarvel_firmware_free(image);
}

// A results file removed or replaced while a run holds it open takes no line: the line would
// be kept where nobody looks, and the board is told so (unrecorded) instead.
TEST(Records, AFileRemovedOrReplacedUnderTheRunTakesNoLine) {
    for (const bool replaced : {false, true}) {
        CTempFile path("", ".jsonl");
        CResultsFile file;
        std::string error;
        ASSERT_TRUE(file.Open(path.Path(), error)) << error;
        ASSERT_TRUE(file.Append("{\"event\":\"result\"}\n", error)) << error;
        ASSERT_EQ(std::remove(path.Path().c_str()), 0);
        if (replaced)
            std::ofstream(path.Path()) << "";
        EXPECT_FALSE(file.Append("{\"event\":\"result\"}\n", error)) << replaced;
        EXPECT_EQ(error, RESULTS_FILE_GONE);
        RunRecord run;
        run.results = std::shared_ptr<CResultsFile>(&file, [](CResultsFile*) {});
        run.resultsPath = path.Path();
        BoardResult result;
        result.status = BoardStatus::Ok;
        result.exitCode = EXIT_OK;
        KeptRecord kept = KeepBoardRecord(run, result, ResultRecord(result));
        EXPECT_EQ(result.status, BoardStatus::Unrecorded);
        EXPECT_EQ(result.exitCode, EXIT_USAGE);
        EXPECT_EQ(kept.failure, RESULTS_FILE_GONE);
        EXPECT_NE(kept.line.find("\"status\":\"unrecorded\""), std::string::npos) << kept.line;
    }
}

// A results file whose lock another writer holds past the bound takes no line, and the board
// is unrecorded (the bound shortened here; a run waits 10 s).
TEST(Records, ALockHeldPastItsBoundLeavesTheBoardUnrecorded) {
    CTempFile path("", ".jsonl");
    CResultsFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path.Path(), error)) << error;
    file.SetLockWait(50);
    const int other = open(path.Path().c_str(), O_RDWR | O_CLOEXEC); // another writer's hold
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    RunRecord run;
    run.results = std::shared_ptr<CResultsFile>(&file, [](CResultsFile*) {});
    run.resultsPath = path.Path();
    BoardResult result;
    result.status = BoardStatus::Ok;
    result.exitCode = EXIT_OK;
    KeptRecord kept = KeepBoardRecord(run, result, ResultRecord(result));
    EXPECT_EQ(kept.failure, "another run has held its lock for more than 0.050 s");
    EXPECT_EQ(result.status, BoardStatus::Unrecorded);
    EXPECT_NE(result.error.find("its record was not kept in the results file"), std::string::npos)
        << result.error;
    EXPECT_TRUE(FileLines(path.Path()).empty());
    flock(other, LOCK_UN);
    close(other);
    std::string line = RecordLine(ResultRecord(result));
    EXPECT_TRUE(file.Append(line, error)) << error; // the lock let go: kept again
    EXPECT_EQ(LockWaitText(RESULTS_LOCK_WAIT_MS), "10 s");
}

// history over files it did not write: a line nested past any record's depth is no record (never
// a crash), a byte-order mark does not cost the first board, a long reason keeps its row whole,
// control characters never reach the terminal, and dates past the clock's range still select.
TEST(Records, HistoryReadsHostileFilesAndKeepsItsTableWhole) {
    const std::string board = R"({"event":"result","target":"udp:127.0.0.1:5001","status":"ok",)"
                              R"("exit":0,"started":"2026-12-18T10:00:00.000Z","run":"r1",)";
    CTempFile file("\xEF\xBB\xBF" + board + R"("error":"first"})" + "\n" +
                       std::string(150000, '[') + "\n" + board + R"("error":")" +
                       std::string(600, 'x') + R"("})" + "\n" + board +
                       R"("station_id":"S\u001b]0;owned\u0007","error":"bell\u0007"})" + "\n",
                   ".jsonl");
    BoardRecord nested;
    EXPECT_FALSE(ScanRecord(std::string(150000, '['), nested));
    CTempFile out("", ".txt"), errors("", ".err"); // the table is text, not JSON Lines
    ASSERT_EQ(std::system((std::string(TARVEL_FLASH_PATH) + " history " + file.Path() + " >" +
                           out.Path() + " 2>" + errors.Path())
                              .c_str()),
              0);
    const std::vector<std::string> told = FileLines(errors.Path());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(file.Path() + ":2: not a record"), std::string::npos) << told[0];
    std::vector<std::string> rows = FileLines(out.Path());
    ASSERT_EQ(rows.size(), 4u); // the header and three boards, each a line of its own
    EXPECT_NE(rows[1].find("first"), std::string::npos);
    EXPECT_NE(rows[2].find(std::string(600, 'x')), std::string::npos);
    for (const std::string& row : rows)
        for (char c : row)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << row;
    for (const char* range : {"--until 9999-12-31", "--until 2300-01-01", "--since 1600-01-01"}) {
        FlashRun found = RunFlash("history " + file.Path() + " --json " + range);
        EXPECT_EQ(found.events.size(), 3u) << range << found.errors;
    }
    FlashRun none = RunFlash("history " + file.Path() + " --json --since 2300-01-01");
    EXPECT_TRUE(none.events.empty()) << none.errors;
}

// UTF-16 with its byte-order mark, as PowerShell 5.1's '>' and Set-Content -Encoding Unicode
// write results merged by hand: read as the same lines, little-endian and big-endian, with a
// character outside the basic plane (a surrogate pair) kept whole.
TEST(Records, HistoryReadsResultsSavedAsUtf16) {
    const std::string text =
        R"({"event":"result","target":"udp:127.0.0.1:5001","status":"ok","exit":0,)"
        "\"started\":\"2026-12-18T10:00:00.000Z\",\"station_id\":\"Pr\xC3\xBC"
        "f \xF0\x9F\x94\xA7\"}\r\n"
        R"({"event":"result","target":"udp:127.0.0.1:5002","status":"error","exit":2,)"
        "\"started\":\"2026-12-18T10:01:00.000Z\"}\r\n";
    // The UTF-16 of text, which is ASCII but for U+00FC and U+1F527.
    auto utf16 = [&](bool little) {
        std::u16string units;
        for (size_t k = 0; k < text.size();) {
            unsigned char c = static_cast<unsigned char>(text[k]);
            if (c < 0x80) {
                units += char16_t(c);
                k += 1;
            } else if (c == 0xC3) {
                units += char16_t(0xC0 | (static_cast<unsigned char>(text[k + 1]) & 0x3F));
                k += 2;
            } else {
                units += u"\U0001F527";
                k += 4;
            }
        }
        std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t u : units) {
            char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
            bytes += little ? std::string{lo, hi} : std::string{hi, lo};
        }
        return bytes;
    };
    for (bool little : {true, false}) {
        CTempFile file(utf16(little), ".jsonl");
        FlashRun found = RunFlash("history " + file.Path() + " --json");
        ASSERT_EQ(found.events.size(), 2u) << found.errors;
        EXPECT_EQ(found.events[0]["station_id"], "Pr\xC3\xBC"
                                                 "f \xF0\x9F\x94\xA7");
        EXPECT_EQ(found.events[1]["status"], "error");
        EXPECT_TRUE(found.errors.empty()) << found.errors;
    }
}
