// The station's page as the station tells it: --http's address, the state, the metrics and the
// run's results (from memory, or from the results file shared with other runs).

#include "cli/options.h"
#include "cli/station_view.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace tarvel;
using nlohmann::json;

namespace {

StationInfo Info(const std::string& resultsFile = "") {
    StationInfo info;
    info.run = "0123456789abcdef0123456789abcdef";
    info.host = "bench-3";
    info.stationId = "Line 3";
    info.version = "1.1";
    info.firmwareName = "blinky.hex";
    info.firmwareSha256 = std::string(64, 'a');
    info.firmwareCrc = 0x0FD2;
    info.started = std::chrono::system_clock::now();
    info.resultsFile = resultsFile;
    return info;
}

BoardDone Board(bool passed, double seconds, const std::string& error = "") {
    BoardDone done;
    done.passed = passed;
    done.statusIndex = passed ? 0 : 1;
    done.error = error;
    done.seconds = seconds;
    done.rounds = passed ? 1 : 3;
    done.resent = passed ? 0 : 2;
    done.ended = std::chrono::system_clock::now();
    return done;
}

std::string Record(const std::string& run, int board) {
    return json{{"event", "result"}, {"run", run}, {"board", board}}.dump();
}

bool HasLine(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

} // namespace

TEST(StationPage, HttpAddressIsLoopbackUnlessWrittenOut) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:9000", true, "0.0.0.0", 9000},
        {"localhost:81", true, "127.0.0.1", 81},
        {"192.0.2.3:65535", true, "192.0.2.3", 65535},
        {"", false, "", 0},
        {"http", false, "", 0},
        {"65536", false, "", 0},
        {"1.2.3:80", false, "", 0},
        {"station:80", false, "", 0},
        {"1.2.3.4:", false, "", 0},
        {"-1", false, "", 0},
    };
    for (const Case& c : cases) {
        HttpListen listen;
        std::string why;
        EXPECT_EQ(ParseHttpListen(c.text, listen, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(listen.address, c.address) << c.text;
            EXPECT_EQ(listen.port, c.port) << c.text;
        } else {
            EXPECT_NE(why.find("PORT"), std::string::npos) << c.text;
        }
    }
}

TEST(StationPage, StateTellsEachSlotAndTheTotals) {
    CStationView view(Info(), {"udp:127.0.0.1:5001", "udp:127.0.0.1:5002"});
    SlotLive flashing;
    flashing.state = SlotViewState::Flashing;
    flashing.phase = "programming";
    flashing.round = 1;
    flashing.percent = 42;
    flashing.board = 1;
    flashing.serialKnown = true;
    flashing.serialNumber = 1001;
    view.SetSlot(0, flashing);
    view.AddBoard(1, Board(false, 3.5, "verification failed in every round"), Record("r", 1));
    SlotLive remove;
    remove.state = SlotViewState::Remove;
    remove.board = 1;
    remove.lastPassed = false;
    view.SetSlot(1, remove);

    json state = json::parse(view.StateJson());
    const json& a = state["slots"][0];
    EXPECT_EQ(a["state"], "flashing");
    EXPECT_EQ(a["phase"], "programming");
    EXPECT_EQ(a["percent"], 42);
    EXPECT_EQ(a["serial_number"], 1001);
    EXPECT_FALSE(a.contains("last"));
    const json& b = state["slots"][1];
    EXPECT_EQ(b["state"], "remove");
    EXPECT_EQ(b["result"], "fail");
    EXPECT_EQ(b["failed"], 1);
    EXPECT_EQ(b["last"]["status"], "verification-failed");
    EXPECT_EQ(b["last"]["error"], "verification failed in every round");
    const json& st = state["station"];
    EXPECT_EQ(st["boards"], 1);
    EXPECT_EQ(st["passed"], 0);
    EXPECT_EQ(st["failed"], 1);
    EXPECT_EQ(st["yield"], 0.0);
    EXPECT_EQ(st["station_id"], "Line 3");
    EXPECT_EQ(st["firmware"]["crc"], "0x0FD2");
    EXPECT_EQ(st["state"], "running");

    // Once closed, nothing changes any more and the state says so.
    view.Close();
    view.AddBoard(0, Board(true, 1), Record("r", 2));
    state = json::parse(view.StateJson());
    EXPECT_EQ(state["station"]["state"], "stopped");
    EXPECT_EQ(state["station"]["boards"], 1);
}

TEST(StationPage, MetricsCountBoardsByStatusAndTimeInCumulativeBuckets) {
    CStationView view(Info(), {"udp:127.0.0.1:5001", "serial:/dev/odd\"name\\"});
    view.AddBoard(0, Board(true, 1.0), "{}"); // on a bucket's bound: counted in it
    view.AddBoard(0, Board(true, 4.0), "{}");
    view.AddBoard(0, Board(false, 700.0, "x"), "{}");
    const std::string text = view.MetricsText();
    const std::string a = "slot=\"udp:127.0.0.1:5001\"";
    EXPECT_TRUE(HasLine(text, "tarvel_station_boards_total{" + a + ",status=\"ok\"} 2")) << text;
    EXPECT_TRUE(
        HasLine(text, "tarvel_station_boards_total{" + a + ",status=\"verification-failed\"} 1"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_board_seconds_bucket{" + a + ",le=\"1\"} 1"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_board_seconds_bucket{" + a + ",le=\"5\"} 2"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_board_seconds_bucket{" + a + ",le=\"600\"} 2"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_board_seconds_bucket{" + a + ",le=\"+Inf\"} 3"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_board_seconds_sum{" + a + "} 705"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_board_seconds_count{" + a + "} 3"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_rounds_total{" + a + "} 5"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_resent_frames_total{" + a + "} 2"));
    EXPECT_TRUE(HasLine(text, "tarvel_station_slot_state{" + a + ",state=\"starting\"} 1"));
    // A label's quote and backslash are escaped.
    EXPECT_TRUE(HasLine(text, "tarvel_station_boards_total{slot=\"serial:/dev/odd\\\"name\\\\\","
                              "status=\"ok\"} 0"));
    EXPECT_EQ(text.back(), '\n');
}

TEST(StationPage, ResultsArePagedFromMemory) {
    CStationView view(Info(), {"udp:127.0.0.1:5001"});
    for (int k = 1; k <= 5; ++k)
        view.AddBoard(0, Board(true, 1), Record("r", k));
    ResultsPage page = view.Results(1, 2);
    EXPECT_EQ(page.total, 5u);
    EXPECT_EQ(page.first, 0u);
    ASSERT_EQ(page.lines.size(), 2u);
    EXPECT_EQ(json::parse(page.lines[0])["board"], 2);
    EXPECT_EQ(json::parse(page.lines[1])["board"], 3);
    EXPECT_TRUE(view.Results(5, 10).lines.empty());
}

TEST(StationPage, ResultsFromTheFileAreThisRunsLinesFromWhereItBegan) {
    std::string run = Info().run;
    const std::string before = Record(run, 99) + "\n"; // an earlier run of the same id
    std::string text = before;
    text += Record(run, 1) + "\n";
    text += Record("ffffffffffffffffffffffffffffffff", 1) + "\n"; // another station's
    text += json{{"event", "summary"}, {"run", run}}.dump() + "\n";
    text += Record(run, 2) + "\n";
    text += "{\"event\":\"result\",\"run\":\"" + run + "\",\"board\":3"; // torn
    CTempFile file(text, ".jsonl");
    const StationInfo info = Info(file.Path());
    CStationView view(info, {"udp:127.0.0.1:5001"});
    view.SetResultsFileStart(before.size());
    ResultsPage page = view.Results(0, 10);
    EXPECT_TRUE(page.error.empty()) << page.error;
    EXPECT_EQ(page.total, 2u);
    ASSERT_EQ(page.lines.size(), 2u);
    EXPECT_EQ(json::parse(page.lines[0])["board"], 1);
    EXPECT_EQ(json::parse(page.lines[1])["board"], 2);
    page = view.Results(1, 1);
    ASSERT_EQ(page.lines.size(), 1u);
    EXPECT_EQ(json::parse(page.lines[0])["board"], 2);

    CStationView gone(Info(file.Path() + ".missing"), {"udp:127.0.0.1:5001"});
    EXPECT_NE(gone.Results(0, 10).error.find("cannot open"), std::string::npos);
}

TEST(StationPage, AReaderWaitsForAChangeOrTheEnd) {
    CStationView view(Info(), {"udp:127.0.0.1:5001"});
    uint64_t version = view.Version();
    EXPECT_FALSE(view.WaitForChange(version, std::chrono::milliseconds(0)));
    view.SetSlot(0, SlotLive{});
    EXPECT_TRUE(view.WaitForChange(version, std::chrono::milliseconds(0)));
    EXPECT_EQ(version, view.Version());
    std::thread closer([&] { view.Close(); });
    // Woken by the close, whatever the bound.
    EXPECT_TRUE(view.WaitForChange(version, std::chrono::hours(1)));
    closer.join();
    EXPECT_TRUE(view.Closed());
}
