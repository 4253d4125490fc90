#include "cli/gang.h"

#include "core/image/file_access.h"

#include "cli/board_plans.h"
#include "cli/console.h"
#include "cli/json_events.h"
#include "cli/result_table.h"
#include "cli/terminal.h"
#include "cli/worker_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace tarvel {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A worker that says nothing for this long is taken for hung and killed. The longest silence
// of a healthy session is one request's full wait: 3 x 5000 ms and a margin.
constexpr auto SILENCE_LIMIT = std::chrono::seconds(60);
// How many bytes of a worker's stderr are kept. Only its last line is used, so older text can go.
constexpr size_t STDERR_KEPT = 4096;
// At most five frames a second, unless a redraw is forced or the terminal was resized.
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(200);

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The last line of a worker's stderr: its last words on why it failed.
std::string LastLine(std::string text) {
    // Ending newlines go first, or the last line would be empty: "a\nb\n" gives "b". Text without
    // a newline comes back whole.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// A worker's note without the "tarvel-flash: TARGET: " it begins with.
std::string WorkerNote(std::string line, const std::string& target) {
    // The prefixes are tried in the order they are written, each once. For target T1,
    // "tarvel-flash: T1: no answer" becomes "no answer"; a line without them is unchanged.
    for (const std::string& prefix : {std::string("tarvel-flash: "), target + ": "})
        if (line.rfind(prefix, 0) == 0)
            line.erase(0, prefix.size());
    return line;
}

struct Worker {
    DeviceTarget target;
    std::string name;
    std::string traceFile;
    enum State { Waiting, Running, Done } state = Waiting;
    ProcessHandle process = -1;
    PipeHandle out = NO_PIPE;
    PipeHandle err = NO_PIPE;
    std::string outBuffer;
    std::string errText;
    bool haveResult = false;
    BoardResult result;
    std::string phase = "waiting";
    int32_t records = 0, total = 0;
    // lastWord moves with any output and is what the silence limit is measured from;
    // programmingStarted is the base of the live KB/s.
    Clock::time_point started, lastWord, programmingStarted;
    WallClock::time_point startedWall{}; // when it began, as its record tells it
    bool killedAsHung = false;
    bool askedToEnd = false;  // interrupted: the gang asked it to end
    bool serialGiven = false; // the worker's board took a serial number: this one
    uint64_t serialNumber = 0;
};

// Set by Resized and cleared by Draw; atomic because the callback may come in at any point of the
// loop.
std::atomic<bool> g_resized{false};

// The terminal changed its size: redraw at once, cut to the new width.
void Resized() {
    g_resized.store(true);
    WakeUp();
}

// The flag is stored before the wake-up, so the loop finds it set when it wakes.
void Interrupted() {
    g_interrupted.store(true);
    WakeUp();
}

class CGang {
public:
    CGang(const CliOptions& options, std::string selfPath, FileHandle firmwareFile,
          const FirmwareImage& image)
        : m_options(options), m_self(std::move(selfPath)), m_firmwareFd(firmwareFile),
          m_image(image), m_terminal(!options.json && !options.quiet && IsTerminal(stderr)) {
        // traces[k] belongs to targets[k]. The workers keep the order of the targets, and with it
        // the live lines and the final table do too.
        std::vector<std::string> traces = TraceFilesFor(options.trace, options.targets);
        for (size_t k = 0; k < options.targets.size(); ++k) {
            Worker w;
            w.target = options.targets[k];
            w.name = w.target.Name();
            w.traceFile = traces[k];
            m_workers.push_back(std::move(w));
        }
    }
    int Run();

private:
    bool Spawn(Worker& w, std::string& error);
    void Read(Worker& w, PipeHandle& pipe, bool isOut);
    void HandleLine(Worker& w, const std::string& line);
    void Reap(Worker& w);
    void Finish(Worker& w, BoardResult result);
    void Draw(bool force);
    std::string StatusLine(const Worker& w, size_t columns) const;
    void PrintTable() const;

    const CliOptions& m_options;
    std::string m_self;
    intptr_t m_firmwareFd; // the run's firmware (a file handle), handed to each worker
    FirmwareImage m_image;
    bool m_terminal;
    std::vector<Worker> m_workers;
    // Height of the frame now on the screen, which the next frame must go back over; 0 before the
    // first.
    int m_drawnLines = 0;
    Clock::time_point m_lastDraw{};
};

// Builds the command line for one target and starts it. On failure error is filled and w is left
// Waiting, so the caller must finish it, or the loop would try it again.
bool CGang::Spawn(Worker& w, std::string& error) {
    std::vector<std::string> args = {m_self, CommandName(m_options.command)};
    // A negative handle means that the command takes no firmware file.
    if (m_firmwareFd >= 0)
        args.push_back(WorkerFirmwarePath());
    args.push_back("--worker");
    for (const auto& a : w.target.Arguments())
        args.push_back(a);
    // HandleLine reads only JSON lines, so the worker must be told to write them whatever the gang
    // itself prints.
    args.push_back("--json");
    args.push_back("--quiet");
    if (!m_options.trace.empty()) {
        args.push_back("--trace");
        args.push_back(w.traceFile);
    }
    if (m_options.runAfter)
        args.push_back("--run");
    if (m_options.command == CliCommand::Flash) {
        args.push_back("--rounds");
        args.push_back(std::to_string(m_options.rounds));
    }
    if (m_options.serialGiven) { // each worker takes its board's number from the counter
        char place[32];
        // Address and width in one argument: 0x1F00 with width 4 gives "0x00001F00:4".
        std::snprintf(place, sizeof place, "0x%08X:%d", m_options.serialAddress,
                      m_options.serialWidth);
        args.insert(args.end(),
                    {"--serial-number", place, "--serial-number-file", m_options.serialFile});
        if (m_options.serialStartGiven)
            args.insert(args.end(),
                        {"--serial-number-start", std::to_string(m_options.serialStart)});
    }
    WorkerPipes pipes;
    if (!StartWorker(m_self, args, m_firmwareFd, pipes, error))
        return false;
    w.process = pipes.process;
    w.out = pipes.out;
    w.err = pipes.err;
    w.state = Worker::Running;
    // The silence limit counts from the start, so a worker that never writes anything is caught as
    // well.
    w.started = w.lastWord = Clock::now();
    w.startedWall = WallClock::now();
    w.phase = "starting";
    if (m_options.json)
        WriteJsonLine({{"event", "start"}, {"target", w.name}, {"pid", w.process}});
    return true;
}

void CGang::HandleLine(Worker& w, const std::string& line) {
    json event = json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object())
        return;
    std::string kind = event.value("event", "");
    if (kind == "result") {
        BoardResult result;
        if (ReadResultRecord(event, result)) {
            result.target = w.name;
            w.result = result;
            w.haveResult = true;
        }
        return; // written when the worker has ended
    }
    if (kind == "summary")
        return; // the worker's own, of its one target
    if (kind == "serial_number" && event.value("serial_number", json()).is_number_unsigned()) {
        w.serialGiven = true; // spent: the result carries it, whatever ends the worker
        w.serialNumber = event["serial_number"].get<uint64_t>();
    }
    if (kind == "phase") {
        std::string phase = event.value("phase", "");
        if (phase == "programming")
            w.programmingStarted = Clock::now();
        if (phase != w.phase && !m_terminal && !m_options.json && !m_options.quiet)
            std::fprintf(stderr, "%s: %s\n", w.name.c_str(), phase.c_str());
        w.phase = phase;
    } else if (kind == "progress") {
        w.records = event.value("records", 0);
        w.total = event.value("total", 0);
    }
    if (m_options.json) {
        event["target"] = w.name;
        WriteJsonLine(event);
    }
}

// Does a single read, so one talkative worker cannot hold up the others. The pipe is a reference
// into the worker: setting it to NO_PIPE at the end of the output is what tells Run that this side
// is finished.
void CGang::Read(Worker& w, PipeHandle& pipe, bool isOut) {
    char buffer[4096];
    long n = ReadPipe(pipe, buffer, sizeof buffer);
    // Nothing could be read now; the pipe stays open and is tried again on a later turn.
    if (n < 0)
        return;
    if (n == 0) {
        ClosePipe(pipe);
        pipe = NO_PIPE;
        return;
    }
    // Output on stderr counts as a sign of life too.
    w.lastWord = Clock::now();
    if (!isOut) {
        w.errText.append(buffer, static_cast<size_t>(n));
        // Drops from the front: after 5000 bytes the first 904 are gone.
        if (w.errText.size() > STDERR_KEPT)
            w.errText.erase(0, w.errText.size() - STDERR_KEPT);
        return;
    }
    w.outBuffer.append(buffer, static_cast<size_t>(n));
    size_t at;
    // One read may bring several lines or only part of one. Whole lines are handled in order and
    // the remainder waits for the next read.
    while ((at = w.outBuffer.find('\n')) != std::string::npos) {
        HandleLine(w, w.outBuffer.substr(0, at));
        w.outBuffer.erase(0, at + 1);
    }
}

// The worker has closed its output: collect its exit and its result.
void CGang::Reap(Worker& w) {
    WorkerEnd end;
    if (!WorkerEnded(w.process, end))
        return; // not gone yet; look again on the next turn
    BoardResult result = w.result;
    result.peakKib = end.peakKib;
    if (!w.haveResult) {
        result = {};
        result.target = w.name;
        result.status = BoardStatus::Error;
        result.exitCode = EXIT_USAGE;
        result.seconds = Seconds(Clock::now() - w.started);
        std::string why;
        if (w.killedAsHung)
            why = "the worker said nothing for 60 s and was killed";
        else if (end.killed && w.askedToEnd)
            why = "interrupted"; // by the signal the gang sent it, before it could answer
        else if (end.killed)
            why = "the worker was killed by " + end.killedBy;
        else if (end.exited)
            why = "the worker ended with status " + std::to_string(end.status) + " and no result";
        else
            why = "the worker was lost";
        std::string last = WorkerNote(LastLine(w.errText), w.name);
        result.error = last.empty() || (end.killed && w.askedToEnd) ? why : why + ": " + last;
        result.peakKib = end.peakKib;
        result.startedAt = w.startedWall;
        result.endedAt = WallClock::now();
        result.serialGiven = w.serialGiven;
        result.serialNumber = w.serialNumber;
    } else if (result.status != BoardStatus::Ok && result.error.empty()) {
        result.error = WorkerNote(LastLine(w.errText), w.name);
    }
    if (m_firmwareFd >= 0 && w.haveResult && result.haveImage && !m_options.serialGiven &&
        (result.start != m_image.start || result.length != m_image.length ||
         result.crc != m_image.crc)) {
        // Never expected: every worker reads the one sealed snapshot.
        result.status = BoardStatus::Error;
        result.exitCode = EXIT_USAGE;
        result.error = "the worker's image differs from the run's firmware";
    }
    if (m_firmwareFd >= 0 && m_image.firmware)
        result.files = FilesOf(*m_image.firmware); // the run's files, not the worker's copy
    Finish(w, result);
}

void CGang::Finish(Worker& w, BoardResult result) {
    w.state = Worker::Done;
    w.result = std::move(result);
    w.haveResult = true;
    TellResult(m_options, w.result, ResultRecord(w.result));
    w.phase = StatusName(w.result.status);
    if (!m_options.json && !m_terminal && !m_options.quiet)
        std::fprintf(stderr, "%s: %s%s%s\n", w.name.c_str(), w.phase.c_str(),
                     w.result.error.empty() ? "" : ": ", w.result.error.c_str());
}

// One live line: the target (shortened in the middle to fit), its phase, and KB/s.
std::string CGang::StatusLine(const Worker& w, size_t columns) const {
    char text[256];
    std::string phase = w.phase;
    double kbps = 0;
    // The share is worked out in 64 bits and capped at 100: 50 of 200 records show as 25%. A total
    // of 0 skips the division.
    if (w.state == Worker::Running && w.phase == "programming" && w.total > 0) {
        phase +=
            " " + std::to_string(std::min<int64_t>(100, int64_t{100} * w.records / w.total)) + "%";
        double seconds = Seconds(Clock::now() - w.programmingStarted);
        // Estimated from the image size: half the records of 102400 bytes in 5 s is 50 KB in 5 s,
        // or 10 KB/s.
        if (seconds > 0)
            kbps = double(m_image.length) * w.records / w.total / 1024.0 / seconds;
    } else if (w.state == Worker::Done && w.result.programSeconds > 0) {
        kbps = w.result.bytes / 1024.0 / w.result.programSeconds;
    }
    // 28 characters from 80 columns up, otherwise a third but at least 12: 60 columns give 20, and
    // 30 columns give 12.
    size_t nameWidth = columns >= 80 ? 28 : std::max<size_t>(12, columns / 3);
    std::snprintf(text, sizeof text, "%-*s %-24s", static_cast<int>(nameWidth),
                  ShortenMiddle(w.name, nameWidth).c_str(), phase.c_str());
    std::string line = text;
    if (kbps > 0) {
        std::snprintf(text, sizeof text, " %7.1f KB/s", kbps);
        line += text;
    }
    if (w.state == Worker::Done && !w.result.error.empty())
        line += "  " + w.result.error;
    // The last column stays empty: a line that fills it wraps on some terminals.
    return FitWidth(line, columns > 1 ? columns - 1 : 1);
}

void CGang::Draw(bool force) {
    if (!m_terminal)
        return;
    auto now = Clock::now();
    if (!force && !g_resized.load() && now - m_lastDraw < REDRAW_PERIOD)
        return;
    g_resized.store(false);
    m_lastDraw = now;
    size_t columns = TerminalColumns(stderr);
    std::vector<std::string> lines;
    for (const auto& w : m_workers)
        lines.push_back(StatusLine(w, columns));
    m_drawnLines = DrawLiveLines(lines, m_drawnLines);
}

void CGang::PrintTable() const {
    std::vector<ResultRow> rows;
    // The rows point into the workers, which stay in place while the table is printed.
    for (const auto& w : m_workers)
        rows.push_back({w.name, &w.result});
    PrintResultTable(rows);
}

int CGang::Run() {
    std::string error;
    if (!PrepareWakeUp(error)) {
        std::fprintf(stderr, "tarvel-flash: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    OnInterrupt(Interrupted);
    OnTerminalResize(Resized);

    const auto start = Clock::now();
    const size_t jobs = m_options.jobs > 0 ? static_cast<size_t>(m_options.jobs) : m_workers.size();
    bool stopping = false;
    for (;;) {
        if (g_interrupted.load() && !stopping) {
            stopping = true;
            for (auto& w : m_workers) {
                if (w.state == Worker::Running) {
                    w.askedToEnd = true;
                    AskWorkerToEnd(w.process);
                } else if (w.state == Worker::Waiting) {
                    BoardResult r;
                    r.target = w.name;
                    r.error = "interrupted before it started";
                    Finish(w, r);
                }
            }
        }
        size_t running = 0;
        bool allDone = true;
        for (auto& w : m_workers) {
            running += w.state == Worker::Running;
            allDone = allDone && w.state == Worker::Done;
        }
        if (allDone)
            break;
        for (auto& w : m_workers) {
            if (stopping || running >= jobs)
                break;
            if (w.state != Worker::Waiting)
                continue;
            if (Spawn(w, error)) {
                ++running;
            } else {
                BoardResult r;
                r.target = w.name;
                r.error = "cannot start a worker: " + error;
                Finish(w, r);
            }
        }

        std::vector<PipeHandle> pipes;
        std::vector<std::pair<Worker*, bool>> owners;
        for (auto& w : m_workers) {
            if (w.state != Worker::Running)
                continue;
            if (w.out != NO_PIPE) {
                pipes.push_back(w.out);
                owners.push_back({&w, true});
            }
            if (w.err != NO_PIPE) {
                pipes.push_back(w.err);
                owners.push_back({&w, false});
            }
        }
        std::vector<bool> ready;
        WaitForOutput(pipes, ready, 100);
        for (size_t k = 0; k < pipes.size(); ++k) {
            if (!ready[k])
                continue;
            Worker& w = *owners[k].first;
            Read(w, owners[k].second ? w.out : w.err, owners[k].second);
        }
        auto now = Clock::now();
        for (auto& w : m_workers) {
            if (w.state != Worker::Running)
                continue;
            if (w.out == NO_PIPE && w.err == NO_PIPE) {
                Reap(w);
            } else if (now - w.lastWord > SILENCE_LIMIT && !w.killedAsHung) {
                w.killedAsHung = true;
                KillWorker(w.process);
            }
        }
        Draw(false);
    }
    Draw(true);

    int ok = 0, worst = EXIT_OK;
    for (const auto& w : m_workers) {
        ok += w.result.status == BoardStatus::Ok && w.result.exitCode == EXIT_OK;
        worst = std::max(worst, w.result.exitCode == EXIT_OK && w.result.status != BoardStatus::Ok
                                    ? int(EXIT_USAGE)
                                    : w.result.exitCode);
    }
    int targets = static_cast<int>(m_workers.size());
    double seconds = Seconds(Clock::now() - start);
    json summary = SummaryRecord(targets, ok, targets - ok, seconds);
    if (long peak = OwnPeakKib(); peak > 0)
        summary["peak_kib"] = peak; // this process, which only schedules and draws
    TellRecord(m_options, summary);
    if (!m_options.json)
        PrintTable();
    ReleaseWakeUp();
    return worst;
}

} // namespace

int RunGang(const CliOptions& options, const std::string& selfPath, FileHandle firmwareFile,
            const FirmwareImage& image) {
    // The inner block destroys the gang before the file handle is closed, which happens on the
    // early return of Run as well.
    int status;
    {
        CGang gang(options, selfPath, firmwareFile, image);
        status = gang.Run();
    }
    if (firmwareFile != NO_FILE)
        FileClose(firmwareFile);
    return status;
}

} // namespace tarvel
