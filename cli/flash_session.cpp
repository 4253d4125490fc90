#include "cli/flash_session.h"

#include "cli/hints.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/target_identity.h"
#include "cli/target_lock.h"
#include "cli/trace_writer.h"
#include "link/operations.h"
#include "platform/file_chooser.h"
#include "platform/message_box.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tarvel {

std::atomic<bool> g_interrupted{false};

void CNoticeQueue::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    {
        std::lock_guard lock(m_mutex);
        if (m_count == CAPACITY) { // the oldest is dropped rather than blocking the worker
            m_head = (m_head + 1) % CAPACITY;
            --m_count;
        }
        m_ring[(m_head + m_count) % CAPACITY] = {message, wParam, lParam};
        ++m_count;
    }
    m_ready.notify_one();
}

bool CNoticeQueue::Wait(Notice& notice, uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return m_count > 0; }))
        return false;
    notice = m_ring[m_head];
    m_head = (m_head + 1) % CAPACITY;
    --m_count;
    return true;
}

void PrintHexFaults(const std::string& file, const HexCheck& check) {
    char what[160];
    for (int k = 0; k < check.Kept(); ++k)
        std::fprintf(stderr, "%s:%u: %s\n", file.c_str(), check.faults[k].line,
                     DescribeHexFault(check.faults[k], what, sizeof what));
    if (check.faultCount > static_cast<uint32_t>(check.Kept()))
        std::fprintf(stderr, "%s: %u more faulty lines\n", file.c_str(),
                     check.faultCount - static_cast<uint32_t>(check.Kept()));
}

bool LoadFirmware(CHexSource& source, const std::string& path, bool snapshot, FirmwareImage& image,
                  std::string& error) {
    CFixedPathChooser chooser(path);
    source.SetFileChooser(&chooser);
    source.SetSnapshot(snapshot);
    bool loaded = source.LoadFile();
    source.SetFileChooser(nullptr);
    image = {};
    if (source.Check().utf16) { // every line of it would be a fault, none telling why
        error = "'" + path +
                "' is UTF-16 text, which Notepad can write: save it as UTF-8 or ANSI (File, Save "
                "As, Encoding) and flash that";
        return false;
    }
    if (!loaded) {
        if (!source.Check().Ok())
            PrintHexFaults(path, source.Check());
        else
            error = "cannot open hex file '" + path + "': " + source.OpenError();
        return false;
    }
    if (source.Check().recordLines == 0 && source.LineCount() > 0) {
        error = "'" + path + "' is not an Intel HEX file: no line in it is a record";
        return false;
    }
    const HexCheck& check = source.Check();
    if (check.skippedLines > 0) {
        char what[24];
        DescribeCharacter(check.firstSkippedValue, check.firstSkippedForm, what, sizeof what);
        std::string more = check.skippedLines > 1
                               ? " (and " + std::to_string(check.skippedLines - 1) + " more)"
                               : "";
        image.warnings.push_back(path + ":" + std::to_string(check.firstSkippedLine) +
                                 ": a line that is not a record was skipped" + more +
                                 "; it begins with " + what);
    }
    if (check.recordLines > 0 && !check.endOfFileSeen)
        image.warnings.push_back("'" + path +
                                 "' has no end-of-file record (:00000001FF): it may have been "
                                 "cut short");
    source.BuildImage(image.start, image.length, image.crc);
    if (image.length == 0) {
        image.noData = true;
        char text[64];
        std::snprintf(text, sizeof text, " holds no data for the flash window 0x%08X..0x%08X",
                      FLASH_IMAGE_BASE, FLASH_IMAGE_END - 1);
        error = "'" + path + "'" + text;
        return false;
    }
    return true;
}

namespace {

constexpr const char* STATUS_NAMES[] = {"ok", "verification-failed", "no-response", "error"};

} // namespace

const char* StatusName(TargetStatus status) {
    return STATUS_NAMES[static_cast<int>(status)];
}

bool StatusFromName(const std::string& name, TargetStatus& status) {
    for (int k = 0; k < 4; ++k)
        if (name == STATUS_NAMES[k]) {
            status = static_cast<TargetStatus>(k);
            return true;
        }
    return false;
}

namespace {

constexpr uint32_t WAIT_SLICE_MS = 50;
constexpr uint32_t WAIT_MARGIN_MS = 2000;
constexpr int MAX_REISSUES = 10;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

enum class Outcome { Answered, NoResponse, NotBuilt, Interrupted };

class CFlashSession {
public:
    CFlashSession(const CliOptions& options, const CliTarget& target, CSessionReporter& reporter)
        : m_options(options), m_target(target), m_reporter(reporter) {
        m_result.target = target.Name();
    }
    ~CFlashSession() {
        m_link.StopWorker();
        if (m_link.IsLinkOpen(m_target.linkType))
            m_link.CloseLink();
    }

    TargetResult Run();

private:
    bool LoadFile();
    // One flasher per device on this host.
    bool Lock();
    bool OpenLink();
    bool Connect();
    void RunCommand();
    void Flash();
    bool Erase();
    bool Program(const RequestValues& request);
    enum class Check { Matched, Mismatched, Missed };
    // Asks for the device's CRC and logs whether it matches; ends the session only outside a
    // flash round.
    Check Verify();
    // One round of erase, program and verify: "verified", "verification-failed",
    // "stray-data" or "no-answer"; "" when the session ended (interrupted, nothing to send).
    std::string FlashRound();
    // Before a round that follows one without answers: is the device still there?
    bool Reconnect();
    void RunApplication();

    // Issues one request and waits for its answer. A foreign answer that ended the request
    // (a late or duplicated answer to an earlier one) gets the request issued again.
    Outcome Request(const RequestValues& request, intptr_t& data);
    // Ends the session on a request that was not answered (within a flash round, only the round
    // ends unless endsSession).
    bool Answered(Outcome outcome) { return Answered(outcome, !m_inRound); }
    bool Answered(Outcome outcome, bool endsSession);
    void Log(const char* text);
    // The session's outcome; error says why it failed, told to the user unless already told.
    void End(TargetStatus status, int exitCode, const std::string& error = {}, bool tell = true);

    // Why the link did not open, as the link tells it.
    const LinkOpenError& LinkError();
    // The cause of a link that did not open, and what to do about it.
    std::string OpenFailureHint(const LinkOpenError& error);
    // The usual causes of a device that does not answer.
    std::string NoAnswerHint() const;

    const CliOptions& m_options;
    const CliTarget& m_target;
    CSessionReporter& m_reporter;
    CTargetLock m_lock;   // held while the engine talks to the device
    CTraceWriter m_trace; // outlives the engine's worker, which writes to it
    CLoaderLink m_link;
    CNoticeQueue m_queue;
    TargetResult m_result;
    bool m_ended = false;
    bool m_connected = false;
    bool m_inRound = false; // a flash round: a request without an answer ends the round only
    int m_round = 0;        // the flash round under way, 1..rounds; 0 outside rounds
    const char* m_phase = "connecting";
};

void CFlashSession::Log(const char* text) {
    m_result.log.emplace_back(text);
    m_reporter.Log(text);
}

void CFlashSession::End(TargetStatus status, int exitCode, const std::string& error, bool tell) {
    if (m_ended)
        return;
    m_ended = true;
    m_result.status = status;
    m_result.exitCode = exitCode;
    m_result.error = error;
    if (!error.empty() && tell)
        m_reporter.Note(error);
}

bool CFlashSession::Answered(Outcome outcome, bool endsSession) {
    if (outcome == Outcome::Answered)
        return true;
    if (outcome == Outcome::Interrupted) {
        End(TargetStatus::Error, EXIT_USAGE, OutputFailed() ? OutputFailureText() : "interrupted");
        return false;
    }
    Log(TEXT_NO_RESPONSE);
    if (endsSession)
        End(TargetStatus::NoResponse, EXIT_DEVICE_FAILED, NoAnswerHint());
    return false;
}

Outcome CFlashSession::Request(const RequestValues& request, intptr_t& data) {
    // The engine gives up after attempts x interval; while programming, each batch has that much.
    const auto quietLimit =
        std::chrono::milliseconds(uint32_t{request.attempts} * request.intervalMs + WAIT_MARGIN_MS);
    const uint8_t cmd = request.cmd;
    if (!m_link.SendCommand(request))
        return Outcome::NotBuilt;
    int reissues = 0;
    bool reissueWhenQuiet = false;
    auto lastActivity = Clock::now();
    int32_t lastPosition = -1;
    for (;;) {
        if (g_interrupted.load())
            return Outcome::Interrupted;
        Notice notice{};
        if (m_queue.Wait(notice, WAIT_SLICE_MS)) {
            if (notice.message == WM_LINK_RESPONSE && notice.wParam == cmd) {
                data = notice.lParam;
                return Outcome::Answered;
            }
            if (notice.message == WM_LINK_NO_RESPONSE && notice.wParam == cmd)
                return Outcome::NoResponse;
            // A late or duplicated answer to an earlier request ends the request in flight
            // (it is dropped, or no longer resent). Once such answers stop coming, ask again.
            if (notice.message == WM_LINK_RESPONSE)
                reissueWhenQuiet = true;
            continue;
        }
        auto now = Clock::now();
        if (reissueWhenQuiet && !m_link.IsRequestPending()) {
            reissueWhenQuiet = false;
            if (++reissues > MAX_REISSUES)
                return Outcome::NoResponse;
            m_link.SendCommand(request);
            lastActivity = now;
        }
        int32_t position = 0, range = 0;
        m_link.GetProgress(position, range);
        if (cmd == CMD_PROGRAM)
            m_reporter.Progress(position, range);
        if (position != lastPosition) {
            lastPosition = position;
            lastActivity = now;
        }
        if (now - lastActivity > quietLimit)
            return Outcome::NoResponse;
    }
}

bool CFlashSession::LoadFile() {
    if (!CommandNeedsFile(m_options.command))
        return true;
    std::string error;
    FirmwareImage image;
    // Read once: programming and verification use the bytes that were checked.
    bool loaded = LoadFirmware(m_link.HexSource(), m_options.file, true, image, error);
    m_result.haveImage = m_link.HexSource().IsOpen();
    m_result.start = image.start;
    m_result.length = image.length;
    m_result.crc = image.crc;
    m_reporter.ImageLoaded(m_result.length);
    if (!m_options.worker) // a parent has told them already
        for (const std::string& warning : image.warnings)
            m_reporter.Warning(warning);
    if (loaded)
        return true;
    if (error.empty()) // damaged: its faults are printed
        End(TargetStatus::Error, EXIT_USAGE, "damaged hex file '" + m_options.file + "'", false);
    else
        End(TargetStatus::Error, EXIT_USAGE, error);
    return false;
}

// The link's own account of why it did not open.
const LinkOpenError& CFlashSession::LinkError() {
    switch (m_target.linkType) {
    case LINK_SERIAL:
        return m_link.SerialLink().OpenError();
    case LINK_USB:
        return m_link.HidLink().OpenError();
    case LINK_UDP:
        break;
    }
    return m_link.UdpLink().OpenError();
}

std::string CFlashSession::OpenFailureHint(const LinkOpenError& error) {
    switch (m_target.linkType) {
    case LINK_SERIAL: {
        const CSerialLink& serial = m_link.SerialLink();
        std::string port = m_target.serialPath.empty() ? serial.PortName(m_target.comPortIndex)
                                                       : m_target.serialPath;
        return SerialOpenHint(port, error, serial.BaudRate(m_target.baudIndex));
    }
    case LINK_USB:
        return UsbOpenHint(m_target.Name(), error);
    case LINK_UDP:
        break;
    }
    return "the system refused a UDP socket: " + error.message;
}

std::string CFlashSession::NoAnswerHint() const {
    return tarvel::NoAnswerHint(m_target, m_connected, m_phase);
}

bool CFlashSession::Lock() {
    std::string error;
    CTargetIdentities identities(SystemHidApi());
    if (m_lock.Acquire(identities.Of(m_target), error))
        return true;
    End(TargetStatus::Error, EXIT_USAGE, error);
    return false;
}

bool CFlashSession::OpenLink() {
    m_link.SerialLink().SetDevicePath(m_target.serialPath);
    m_link.HidLink().SelectDevice(m_target.usbSerial, m_target.usbPath);
    m_link.OpenLink(m_target.linkType, m_target.comPortIndex, m_target.baudIndex, m_target.vendorId,
                    m_target.productId, m_target.udpPort, m_target.udpAddress, &m_queue);
    if (!m_link.IsLinkOpen(m_target.linkType)) {
        // The link has told the user what happened; the hint says why and what to do.
        const LinkOpenError& error = LinkError();
        std::string why = "the link did not open";
        if (!error.shown.empty())
            why += ": " + error.shown;
        std::string hint = OpenFailureHint(error);
        m_reporter.Note(hint);
        End(TargetStatus::Error, EXIT_USAGE, why + "; " + hint, false);
        return false;
    }
    if (!m_options.trace.empty()) {
        std::string error;
        if (!m_trace.Open(m_options.trace, m_target.Name(), error)) {
            End(TargetStatus::Error, EXIT_USAGE, error);
            return false;
        }
        m_link.SetTrace(&m_trace);
    }
    m_link.StartWorker(&m_queue);
    return true;
}

bool CFlashSession::Connect() {
    m_reporter.Phase("connecting", m_round);
    Log(TEXT_PLEASE_RESET);
    intptr_t data = 0;
    if (!Answered(Request(REQUEST_CONNECT, data)))
        return false;
    Log(TEXT_CONNECTED);
    m_connected = true;
    std::string line = VersionLine(data);
    Log(line.c_str());
    m_result.version = VersionText(data);
    return true;
}

bool CFlashSession::Erase() {
    m_reporter.Phase(m_phase = "erasing", m_round);
    intptr_t data = 0;
    if (!Answered(Request(REQUEST_ERASE, data)))
        return false;
    Log(TEXT_FLASH_ERASED);
    return true;
}

bool CFlashSession::Program(const RequestValues& request) {
    m_reporter.Phase(m_phase = "programming", m_round);
    auto start = Clock::now();
    intptr_t data = 0;
    Outcome outcome = Request(request, data);
    if (outcome == Outcome::Answered) {
        int32_t position = 0, range = 0;
        m_link.GetProgress(position, range);
        m_reporter.Progress(position, range);
    }
    m_result.programSeconds += SecondsSince(start);
    if (outcome == Outcome::NotBuilt) {
        End(TargetStatus::Error, EXIT_USAGE,
            "'" + m_options.file + "' holds no record; nothing sent");
        return false;
    }
    if (!Answered(outcome))
        return false;
    m_result.bytes += m_result.length;
    Log(TEXT_PROGRAMMING_COMPLETED);
    return true;
}

CFlashSession::Check CFlashSession::Verify() {
    m_reporter.Phase(m_phase = "verifying", m_round);
    intptr_t data = 0;
    if (!Answered(Request(REQUEST_VERIFY, data)))
        return Check::Missed;
    bool matched = VerifyMatches(data, m_link.GetImageCrc());
    Log(matched ? TEXT_VERIFY_OK : TEXT_VERIFY_FAILED);
    if (!m_inRound) {
        if (matched)
            End(TargetStatus::Ok, EXIT_OK);
        else
            End(TargetStatus::VerificationFailed, EXIT_DEVICE_FAILED);
    }
    return matched ? Check::Matched : Check::Mismatched;
}

std::string CFlashSession::FlashRound() {
    if (!Erase() || !Program(REQUEST_CHAIN_PROGRAM))
        return m_ended ? "" : "no-answer";
    // Resent frames may have laid data outside the range that verification covers: the round
    // is not trusted, whatever the device's CRC says.
    if (m_link.StrayDataPossible()) {
        Log(TEXT_STRAY_DATA);
        Log(TEXT_VERIFY_FAILED);
        return "stray-data";
    }
    switch (Verify()) {
    case Check::Matched:
        return "verified";
    case Check::Mismatched:
        return "verification-failed";
    case Check::Missed:
        break;
    }
    return m_ended ? "" : "no-answer";
}

bool CFlashSession::Reconnect() {
    m_reporter.Phase(m_phase = "connecting", m_round);
    intptr_t data = 0;
    return Answered(Request(REQUEST_CONNECT, data), true);
}

// Rounds of erase, program and verify until one verifies without doubt, at most
// options.rounds. A device that stopped answering is asked to connect again before the next
// round; when it does not, no round follows.
void CFlashSession::Flash() {
    const int rounds = m_options.rounds;
    m_inRound = true;
    for (int round = 1; round <= rounds && !m_ended; ++round) {
        m_round = round;
        if (round > 1 && m_result.rounds.back() == "no-answer" && !Reconnect())
            break;
        std::string outcome = FlashRound();
        if (outcome.empty())
            break;
        m_result.rounds.push_back(outcome);
        bool verified = outcome == "verified";
        std::string text = "Round " + std::to_string(round) + " of " + std::to_string(rounds) +
                           ": " +
                           (verified                           ? "verified"
                            : outcome == "verification-failed" ? "verification failed"
                            : outcome == "stray-data"          ? "stray data possible"
                                                               : "no answer");
        if (verified) {
            m_reporter.Note(text);
            End(TargetStatus::Ok, EXIT_OK);
        } else if (round < rounds) {
            m_reporter.Note(text + (outcome == "no-answer" ? "; connecting again to flash again"
                                                           : "; erasing and flashing again"));
        } else {
            m_reporter.Note(text);
            if (outcome == "no-answer")
                End(TargetStatus::NoResponse, EXIT_DEVICE_FAILED, NoAnswerHint());
            else if (outcome == "stray-data")
                End(TargetStatus::VerificationFailed, EXIT_DEVICE_FAILED,
                    "stray data could not be ruled out in " + std::to_string(rounds) +
                        " rounds; the flash is not trusted");
            else
                End(TargetStatus::VerificationFailed, EXIT_DEVICE_FAILED);
        }
    }
    m_inRound = false;
    m_round = 0;
}

void CFlashSession::RunApplication() {
    m_reporter.Phase(m_phase = "running", m_round);
    m_link.SendCommand(REQUEST_RUN_APP);
    // Nothing answers this request: wait until the worker has sent it.
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (m_link.IsRequestPending() && Clock::now() < deadline) {
        int32_t position = 0, range = 0;
        m_link.GetProgress(position, range);
        if (range > 0 && position >= range)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Log(TEXT_RUN_APP);
    End(TargetStatus::Ok, EXIT_OK);
}

void CFlashSession::RunCommand() {
    switch (m_options.command) {
    case CliCommand::Version:
        End(TargetStatus::Ok, EXIT_OK);
        break;
    case CliCommand::Erase:
        if (Erase())
            End(TargetStatus::Ok, EXIT_OK);
        break;
    case CliCommand::Program:
        if (!Program(REQUEST_PROGRAM))
            break;
        if (m_link.StrayDataPossible()) {
            Log(TEXT_STRAY_DATA);
            End(TargetStatus::VerificationFailed, EXIT_DEVICE_FAILED,
                "run 'flash' to erase and program again");
        } else {
            End(TargetStatus::Ok, EXIT_OK);
        }
        break;
    case CliCommand::Verify:
        Verify();
        break;
    case CliCommand::Flash:
        Flash();
        // flash --run: the application starts only from a verified flash.
        if (m_options.runAfter && m_result.status == TargetStatus::Ok)
            RunApplication();
        break;
    case CliCommand::Run:
        RunApplication();
        break;
    default:
        End(TargetStatus::Error, EXIT_USAGE, "not a device command");
        break;
    }
}

TargetResult CFlashSession::Run() {
    auto start = Clock::now();
    if (LoadFile() && Lock() && OpenLink() && Connect())
        RunCommand();
    // The trace is complete once the worker has stopped; a trace that could not be written
    // fails the session, whatever the device did.
    m_link.StopWorker();
    m_trace.Close();
    if (OutputFailed()) {
        m_ended = false;
        End(TargetStatus::Error, EXIT_USAGE, OutputFailureText(), false);
    }
    m_result.seconds = SecondsSince(start);
    m_result.retransmissions = m_link.Retransmissions();
    return m_result;
}

// Log lines on stdout, progress on stderr, notes as "tarvel-flash: ..." on stderr.
class CHumanReporter final : public CSessionReporter {
public:
    explicit CHumanReporter(bool quiet) : m_progress(quiet) {}
    void ImageLoaded(uint32_t bytes) override { m_progress.SetImageBytes(bytes); }
    void Log(const std::string& line) override {
        // Finish comes before the write so that the line does not land in a progress display still
        // being drawn.
        m_progress.Finish();
        WriteOut(line + "\n");
    }
    void Phase(const char* phase, int) override {
        // Other phases leave the display as it is.
        if (std::strcmp(phase, "programming") == 0)
            m_progress.Restart();
    }
    void Progress(int32_t records, int32_t total) override { m_progress.Update(records, total); }
    void Note(const std::string& text) override {
        m_progress.Finish();
        std::fprintf(stderr, "tarvel-flash: %s\n", text.c_str());
    }

private:
    CProgressDisplay m_progress;
};

} // namespace

TargetResult RunTargetSession(const CliOptions& options, const CliTarget& target,
                              CSessionReporter& reporter) {
    CFlashSession session(options, target, reporter);
    return session.Run();
}

int RunDeviceCommand(const CliOptions& options) {
    if (options.targets.empty())
        return EXIT_USAGE; // the parser names a target for every device command
    CHumanReporter reporter(options.quiet);
    return RunTargetSession(options, options.targets.front(), reporter).exitCode;
}

} // namespace tarvel
