#include "cli/history.h"

#include "cli/output.h"
#include "core/system/words.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace tarvel {

namespace {

struct Tally {
    long boards = 0, passed = 0;
};

std::string YieldText(const Tally& t) {
    char text[32];
    // No boards give 0.0 instead of a division by zero; 7 of 8 give "87.5 %".
    std::snprintf(text, sizeof text, "%.1f %%", t.boards ? 100.0 * t.passed / t.boards : 0.0);
    return text;
}

// Output gathered in a buffer and written in large pieces.
class COut {
public:
    // Writes once 1 MiB is gathered. The rest goes out only with Flush, which the user must call
    // at the end.
    void Add(std::string_view text) {
        m_text.append(text);
        if (m_text.size() >= (1 << 20))
            Flush();
    }
    void Flush() {
        if (!m_text.empty())
            WriteOut(m_text);
        m_text.clear();
    }

private:
    std::string m_text;
};

// text as a terminal shows it and does nothing else: a control character (ESC, BEL, a line
// end) of a foreign line becomes '?', so that no record retitles or clears the reader's screen.
// Text from a record as a terminal may show it: UTF-8, control characters as '?'.
std::string Printable(std::string_view text) {
    std::string shown = ValidUtf8(text);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return shown;
}

std::string Cut(std::string_view text, size_t most) {
    // Keeps most - 1 bytes and marks the cut: "abcdef" cut to 4 is "abc~". most must be at least
    // 1.
    return text.size() <= most ? std::string(text) : std::string(text.substr(0, most - 1)) + "~";
}

// What history prints of the records the reader finds.
class CHistoryPrinter final : public CRecordVisitor {
public:
    explicit CHistoryPrinter(const HistoryQuery& query) : m_query(query) {}

    void Record(std::string_view line, const BoardRecord& record) override {
        ++listed;
        const bool passed = record.status == "ok";
        if (m_query.summary) {
            if (record.status == "refused")
                return; // no board was touched: not one of the boards flashed
            std::string station(record.stationId.empty() ? record.host : record.stationId);
            Tally& t = stations[station.empty() ? "-" : station];
            ++t.boards;
            t.passed += passed;
            ++all.boards;
            all.passed += passed;
        } else if (m_query.json) {
            out.Add(ValidUtf8(line));
            out.Add("\n");
        } else {
            if (listed == 1)
                out.Add("STARTED                   STATION      TARGET                     "
                        "SERIAL      STATUS               IMAGE         SECONDS  RUN       "
                        "REASON\n");
            // The columns have widths of their own; the reason, the last, is as long as it is.
            char row[640]; // room for every column's bytes shown as U+FFFD
            std::string serial = record.serialGiven ? std::to_string(record.serialNumber) : "-";
            std::string station(record.stationId.empty() ? record.host : record.stationId);
            std::snprintf(
                row, sizeof row, "%-25s %-12s %-26s %-11s %-20s %-13s %7.3f  %-9s ",
                Printable(Cut(record.started, 25)).c_str(), Printable(Cut(station, 12)).c_str(),
                Printable(Cut(record.slot.empty() ? record.target : record.slot, 26)).c_str(),
                serial.c_str(), Printable(Cut(record.status, 20)).c_str(),
                Printable(record.imageSha256.substr(0, 12)).c_str(), record.seconds,
                Printable(record.run.substr(0, 8)).c_str());
            out.Add(row);
            out.Add(Printable(record.error));
            out.Add("\n");
        }
    }
    void Damaged(const std::string& path, long line) override {
        if (++damaged <= NAMED_MOST)
            std::fprintf(stderr,
                         "tarvel-flash: history: %s:%ld: not a record (a line cut short, or "
                         "another program's)\n",
                         path.c_str(), line);
    }
    void Newer(const std::string& path, long line, int schema) override {
        if (++damaged <= NAMED_MOST)
            std::fprintf(stderr,
                         "tarvel-flash: history: %s:%ld: a record of schema %d, newer than this "
                         "tarvel-flash reads (%d)\n",
                         path.c_str(), line, schema, RECORD_SCHEMA);
    }
    void Unreadable(const std::string& path, int error, bool opening) override {
        std::fprintf(stderr, "tarvel-flash: history: cannot %s '%s': %s\n",
                     opening ? "open" : "read", path.c_str(), std::strerror(error));
        unreadable = true;
    }

    static constexpr int NAMED_MOST = 5; // damaged lines named; the rest counted
    const HistoryQuery& m_query;
    long damaged = 0, listed = 0;
    bool unreadable = false;
    std::map<std::string, Tally> stations;
    Tally all;
    COut out;
};

} // namespace

int RunHistory(const HistoryQuery& q) {
    CHistoryPrinter printer(q);
    ReadRecords(q, printer);
    const long damaged = printer.damaged, listed = printer.listed;
    const Tally& all = printer.all;
    const auto& stations = printer.stations;
    COut& out = printer.out;
    constexpr int NAMED_MOST = CHistoryPrinter::NAMED_MOST;
    if (q.summary && q.json) {
        nlohmann::json per = nlohmann::json::array();
        auto yield = [](const Tally& t) {
            return t.boards ? std::round(1000.0 * t.passed / t.boards) / 10 : 0.0;
        };
        for (const auto& [station, t] : stations)
            per.push_back({{"station", station},
                           {"boards", t.boards},
                           {"passed", t.passed},
                           {"failed", t.boards - t.passed},
                           {"yield", yield(t)}});
        out.Add(nlohmann::json({{"boards", all.boards},
                                {"passed", all.passed},
                                {"failed", all.boards - all.passed},
                                {"yield", yield(all)},
                                {"damaged_lines", damaged},
                                {"stations", per}})
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                "\n");
    } else if (q.summary) {
        char line[256];
        std::snprintf(line, sizeof line, "boards %ld, passed %ld, failed %ld, yield %s\n",
                      all.boards, all.passed, all.boards - all.passed, YieldText(all).c_str());
        out.Add(line);
        for (const auto& [station, t] : stations) {
            std::snprintf(line, sizeof line,
                          "  %-24s boards %ld, passed %ld, failed %ld, yield %s\n",
                          Printable(station).c_str(), t.boards, t.passed, t.boards - t.passed,
                          YieldText(t).c_str());
            out.Add(line);
        }
    }
    out.Flush();
    if (damaged > NAMED_MOST)
        std::fprintf(stderr,
                     "tarvel-flash: history: %ld more lines that are not records (%ld in all)\n",
                     damaged - NAMED_MOST, damaged);
    if (listed == 0 && !q.summary)
        std::fprintf(stderr, "tarvel-flash: history: no board recorded matches\n");
    if (printer.unreadable)
        return 2;
    return listed > 0 ? 0 : 1;
}

} // namespace tarvel
