#include "board/board_job.h"

#include "core/engine/operations.h"
#include "core/session/hints.h"
#include "core/transport/serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tarvel {

bool CommandNeedsFirmware(BoardCommand command) {
    return command == BoardCommand::Program || command == BoardCommand::Verify ||
           command == BoardCommand::Flash;
}

bool CheckSerialPlan(const SerialPlan& serial, const CFirmware& firmware, std::string& error) {
    std::vector<uint8_t> zeros(static_cast<size_t>(serial.counter.width));
    if (!PlaceBytes(firmware, serial.address, zeros.data(), zeros.size(), error)) {
        error = "--serial-number " + error;
        return false;
    }
    return CheckSerialCounter(serial.counter, error);
}

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

class CBoardJob final : private CSessionEvents {
public:
    // firmware: the run's firmware, read and checked once; nullptr: the session reads the files.
    CBoardJob(const BoardPlan& plan, const DeviceTarget& target, CBoardEvents& reporter,
              FirmwarePtr firmware = nullptr)
        : m_plan(plan), m_target(target), m_reporter(reporter), m_firmware(firmware),
          m_device(*this, plan.stop) {
        m_result.target = target.Name();
        m_device.SetHintWords(m_plan.words);
    }

    BoardResult Run();

    // A station's slot: the lock on its device, held for the whole run.
    bool Hold(std::string& error);
    // One look for a board: enumerated (USB), or answering a version request (serial, UDP).
    bool BoardPresent(std::string& blocked);
    // The board seated now, flashed as one run of the command; the link stays open for the
    // next look (USB: closed, as the board goes with its device).
    BoardResult Board();
    bool BoardCrc(uint16_t& crc) {
        return m_target.linkType != LINK_USB && m_device.IsOpen() && m_firmware &&
               m_device.ReadCrc(crc) == StepOutcome::Done;
    }

private:
    // CSessionEvents: the device session's account, told to the reporter.
    void Log(const char* line) override {
        m_result.log.emplace_back(line);
        m_reporter.Log(line);
    }
    void Phase(BoardPhase phase, int round) override { m_reporter.Phase(phase, round); }
    void Progress(int32_t done, int32_t total) override { m_reporter.Progress(done, total); }
    void RoundEnded(int round, int rounds, RoundOutcome outcome) override;

    bool LoadFile();
    // One flasher per device on this host.
    bool Lock();
    bool OpenLink();
    bool TakeSerialNumber();
    bool Connect();
    void RunCommand();
    void Flash();
    bool Program(const RequestValues& request);
    void Verify();
    std::string RewriteHint();

    // Ends the session on an operation that did not end in Done: a device that did not answer
    // (noAnswerEnds), an interruption, nothing to send. True when it was Done.
    bool Ended(StepOutcome outcome, bool noAnswerEnds = true);
    // The session's outcome; error says why it failed, told to the user unless already told.
    void End(BoardStatus status, int exitCode, const std::string& error = {}, bool tell = true);
    // The usual causes of a device that does not answer.
    std::string NoAnswerHint() const {
        return tarvel::NoAnswerHint(m_target, m_device.Connected(),
                                    PhaseName(m_device.CurrentPhase()), m_plan.words);
    }

    // Why the caller stopped the job (its output failed), else otherwise.
    std::string Halted(const char* otherwise) {
        std::string why = m_reporter.Halted();
        return why.empty() ? otherwise : why;
    }
    // The firmware as messages name it: its first file.
    std::string FileName() const {
        if (!m_plan.firmware.files.empty())
            return m_plan.firmware.files.front();
        return m_firmware && !m_firmware->Parts().empty() ? m_firmware->Parts().front().path : "";
    }

    // The operation's figures since the board began: the link counts over all boards.
    void TakeFigures();

    const BoardPlan m_plan; // its own copy: a caller's plan may go before the job does
    const DeviceTarget& m_target;
    CBoardEvents& m_reporter;
    FirmwarePtr m_firmware; // the run's, or nullptr
    double m_programSecondsBefore = 0;
    uint32_t m_programsBefore = 0, m_resendsBefore = 0;
    CDeviceSession m_device;
    BoardResult m_result;
    bool m_ended = false;
};

void CBoardJob::End(BoardStatus status, int exitCode, const std::string& error, bool tell) {
    if (m_ended)
        return;
    m_ended = true;
    m_result.status = status;
    m_result.exitCode = exitCode;
    m_result.error = error;
    if (!error.empty() && tell)
        m_reporter.Note(error);
}

bool CBoardJob::Ended(StepOutcome outcome, bool noAnswerEnds) {
    switch (outcome) {
    case StepOutcome::Done:
    case StepOutcome::Mismatch:
    case StepOutcome::StrayData:
        return false;
    case StepOutcome::Cancelled:
        End(BoardStatus::Error, EXIT_USAGE, Halted("interrupted"));
        return true;
    case StepOutcome::NothingToSend:
        End(BoardStatus::Error, EXIT_USAGE, "'" + FileName() + "' holds no record; nothing sent");
        return true;
    case StepOutcome::NoResponse:
        if (noAnswerEnds)
            End(BoardStatus::NoResponse, EXIT_DEVICE_FAILED, NoAnswerHint());
        return true;
    }
    return true;
}

bool CBoardJob::LoadFile() {
    if (!CommandNeedsFirmware(m_plan.command))
        return true;
    std::string error;
    FirmwareImage image;
    CHexSource& source = m_device.Link().HexSource();
    if (m_firmware) { // read, checked and told once for the whole run
        source.Use(m_firmware);
        TakeImage(m_result, *m_firmware);
        m_reporter.ImageLoaded(m_result.length);
        return true;
    }
    // Read once: programming and verification use the bytes that were checked.
    bool loaded = LoadFirmware(m_plan.firmware, image, error);
    if (!loaded && image.faultsListed)
        m_reporter.FirmwareFaults(m_plan.firmware, image);
    source.Use(image.firmware);
    if (image.firmware)
        TakeImage(m_result, *image.firmware);
    m_result.haveImage = source.IsOpen();
    m_reporter.ImageLoaded(m_result.length);
    if (m_plan.tellWarnings)
        for (const std::string& warning : image.warnings)
            m_reporter.Warning(warning);
    // Where each board's number goes is checked before any number is spent.
    if (loaded && m_plan.serialGiven && !CheckSerialPlan(m_plan.serial, *image.firmware, error)) {
        End(BoardStatus::Error, EXIT_USAGE, error);
        return false;
    }
    if (loaded)
        return true;
    if (image.faultsListed) // damaged: its faults are printed
        End(BoardStatus::Error, EXIT_USAGE, error, false);
    else
        End(BoardStatus::Error, EXIT_USAGE, error);
    return false;
}

// The board has answered: it gets the next serial number, placed into its own image, which is
// what is programmed and verified. The number is spent from here on, whatever happens next.
bool CBoardJob::TakeSerialNumber() {
    if (!m_plan.serialGiven)
        return true;
    uint64_t number = 0;
    std::string error;
    if (!tarvel::TakeSerialNumber(m_plan.serial.counter, number, error)) {
        End(BoardStatus::Error, EXIT_USAGE, error);
        return false;
    }
    m_result.serialGiven = true;
    m_result.serialNumber = number;
    CHexSource& source = m_device.Link().HexSource();
    std::vector<uint8_t> bytes = SerialNumberBytes(number, m_plan.serial.counter.width);
    FirmwarePtr board =
        PlaceBytes(*source.Firmware(), m_plan.serial.address, bytes.data(), bytes.size(), error);
    if (!board) {
        End(BoardStatus::Error, EXIT_USAGE, "--serial-number " + error);
        return false;
    }
    source.Use(board);
    TakeImage(m_result, *board, false); // the files stay the firmware's
    m_reporter.SerialNumber(number);
    return true;
}

bool CBoardJob::Lock() {
    std::string error;
    if (m_device.Lock(m_target, error))
        return true;
    End(BoardStatus::Error, EXIT_USAGE, error);
    return false;
}

bool CBoardJob::OpenLink() {
    std::string shown, hint;
    if (!m_device.Open(m_target, shown, hint)) {
        if (m_device.TargetAmbiguous()) { // nothing opened: the target names no one device
            End(BoardStatus::Error, EXIT_USAGE, shown + ": " + hint);
            return false;
        }
        // One line: why and what to do (the link's own report goes into the result).
        std::string why = "the link did not open";
        if (!shown.empty())
            why += ": " + shown;
        m_reporter.Note(hint);
        End(BoardStatus::Error, EXIT_USAGE, why + "; " + hint, false);
        return false;
    }
    m_result.devicePath = m_device.UsbDevicePath();
    m_result.deviceSerialNumber = m_device.UsbDeviceSerialNumber();
    if (!m_plan.trace.empty()) {
        std::string error;
        // A trace that cannot be written stops the run as any output failure does.
        if (!m_device.StartTrace(m_plan.trace, error, [this](const std::string& what, int why) {
                m_reporter.TraceFailed(what, why);
            })) {
            End(BoardStatus::Error, EXIT_USAGE, error);
            return false;
        }
    }
    return true;
}

bool CBoardJob::Connect() {
    StepOutcome outcome = m_device.Connect();
    if (Ended(outcome))
        return false;
    m_result.version = m_device.Version();
    return true;
}

bool CBoardJob::Program(const RequestValues& request) {
    StepOutcome outcome = m_device.Program(request);
    m_result.programSeconds = m_device.ProgramSeconds() - m_programSecondsBefore;
    if (Ended(outcome))
        return false;
    if (outcome == StepOutcome::StrayData) {
        End(BoardStatus::VerificationFailed, EXIT_DEVICE_FAILED,
            "run 'flash' to erase and program again");
        return false;
    }
    return true;
}

// Why a board may not verify although it is sound: its file writes bytes twice with other
// values. "" when it does not.
std::string CBoardJob::RewriteHint() {
    FirmwarePtr firmware = m_device.Link().HexSource().Firmware();
    if (!firmware || firmware->Rewrites() == 0)
        return "";
    return "the file writes some addresses twice with different bytes (see its warning): a "
           "board programmed without an erase in between may hold neither";
}

void CBoardJob::Verify() {
    uint16_t deviceCrc = 0;
    StepOutcome outcome = m_device.Verify(deviceCrc);
    if (Ended(outcome))
        return;
    if (outcome == StepOutcome::Done)
        End(BoardStatus::Ok, EXIT_OK);
    else
        End(BoardStatus::VerificationFailed, EXIT_DEVICE_FAILED, RewriteHint());
}

void CBoardJob::RoundEnded(int round, int rounds, RoundOutcome outcome) {
    m_result.rounds.push_back(RoundOutcomeName(outcome));
    m_reporter.Note(RoundLine(round, rounds, outcome));
}

// Rounds of erase, program and verify until one verifies without doubt, at most
// options.rounds; flash --run: the application starts only from a verified flash.
void CBoardJob::Flash() {
    const int rounds = m_plan.rounds;
    FlashOutcome flashed = m_device.Flash(rounds, m_plan.runAfter);
    m_result.programSeconds = m_device.ProgramSeconds() - m_programSecondsBefore;
    if (Ended(flashed.outcome))
        return;
    if (flashed.outcome == StepOutcome::StrayData)
        End(BoardStatus::VerificationFailed, EXIT_DEVICE_FAILED,
            "stray data could not be ruled out in " + std::to_string(rounds) +
                " rounds; the flash is not trusted");
    else if (flashed.outcome == StepOutcome::Mismatch)
        End(BoardStatus::VerificationFailed, EXIT_DEVICE_FAILED, RewriteHint());
    else
        End(BoardStatus::Ok, EXIT_OK);
}

void CBoardJob::RunCommand() {
    switch (m_plan.command) {
    case BoardCommand::Version:
        End(BoardStatus::Ok, EXIT_OK);
        break;
    case BoardCommand::Erase:
        if (!Ended(m_device.Erase()))
            End(BoardStatus::Ok, EXIT_OK);
        break;
    case BoardCommand::Program:
        if (Program(REQUEST_PROGRAM))
            End(BoardStatus::Ok, EXIT_OK);
        break;
    case BoardCommand::Verify:
        Verify();
        break;
    case BoardCommand::Flash:
        Flash();
        break;
    case BoardCommand::Run:
        if (!Ended(m_device.Run()))
            End(BoardStatus::Ok, EXIT_OK);
        break;
    }
}

BoardResult CBoardJob::Run() {
    auto start = Clock::now();
    m_result.startedAt = std::chrono::system_clock::now();
    if (LoadFile() && Lock() && OpenLink() && Connect() && TakeSerialNumber())
        RunCommand();
    // The trace is complete once the worker has stopped; a trace that could not be written
    // fails the session, whatever the device did.
    m_device.EndTrace();
    if (std::string halted = Halted(""); !halted.empty()) {
        m_ended = false;
        End(BoardStatus::Error, EXIT_USAGE, halted, false);
    }
    TakeFigures();
    m_result.seconds = SecondsSince(start);
    m_result.endedAt = std::chrono::system_clock::now();
    return m_result;
}

void CBoardJob::TakeFigures() {
    m_result.bytes = (m_device.ProgramsCompleted() - m_programsBefore) * m_result.length;
    m_result.retransmissions = m_device.Link().Retransmissions() - m_resendsBefore;
}

bool CBoardJob::Hold(std::string& error) {
    return m_device.Lock(m_target, error);
}

bool CBoardJob::BoardPresent(std::string& blocked) {
    blocked.clear();
    if (m_target.linkType == LINK_USB) {
        if (const char* why = SystemHidApi().Unavailable()) {
            blocked = std::string("USB HID devices cannot be used: ") + why;
            return false;
        }
        if (std::string error, hint; m_device.UsbAmbiguity(m_target, error, hint)) {
            blocked = error + ": " + hint; // no board is flashed until one is named
            return false;
        }
        return m_device.DevicePresent(m_target);
    }
    // A port that went with its board (a USB serial adapter on the board) is closed, and
    // opened again when it is back.
    if (m_target.linkType == LINK_SERIAL && m_device.IsOpen() &&
        !SerialPortPresent(m_target.SerialPortPath().c_str())) {
        m_device.Close();
        return false;
    }
    if (!m_device.IsOpen()) {
        std::string shown, hint;
        if (!m_device.Open(m_target, shown, hint)) {
            // A port that is not there is a slot without a board; any other reason (no right
            // to it, another program holds it) is the user's to mend.
            if (m_device.Link().Transport()->OpenError().kind != OpenFailure::NotFound)
                blocked = hint;
            return false;
        }
    }
    return m_device.Probe() == StepOutcome::Done;
}

BoardResult CBoardJob::Board() {
    auto start = Clock::now();
    m_result = {};
    m_result.target = m_target.Name();
    m_result.startedAt = std::chrono::system_clock::now();
    m_ended = false;
    m_programSecondsBefore = m_device.ProgramSeconds();
    m_programsBefore = m_device.ProgramsCompleted();
    m_resendsBefore = m_device.Link().Retransmissions();
    if (LoadFile() && (m_device.IsOpen() || OpenLink())) {
        m_result.devicePath = m_device.UsbDevicePath();
        m_result.deviceSerialNumber = m_device.UsbDeviceSerialNumber();
        if (Connect() && TakeSerialNumber())
            RunCommand();
    }
    TakeFigures();
    if (m_target.linkType == LINK_USB)
        m_device.Close();
    if (std::string halted = Halted(""); !halted.empty()) {
        m_ended = false;
        End(BoardStatus::Error, EXIT_USAGE, halted, false);
    }
    m_result.seconds = SecondsSince(start);
    m_result.endedAt = std::chrono::system_clock::now();
    return m_result;
}

BoardResult RunBoardJob(const BoardPlan& plan, const DeviceTarget& target, CBoardEvents& events) {
    CBoardJob job(plan, target, events);
    return job.Run();
}

CSlotSession::CSlotSession(const BoardPlan& plan, const DeviceTarget& target, FirmwarePtr firmware,
                           CBoardEvents& events)
    : m_job(std::make_unique<CBoardJob>(plan, target, events, std::move(firmware))) {}

CSlotSession::~CSlotSession() = default;

bool CSlotSession::Hold(std::string& error) {
    return m_job->Hold(error);
}

bool CSlotSession::BoardPresent(std::string& blocked) {
    return m_job->BoardPresent(blocked);
}

BoardResult CSlotSession::FlashBoard() {
    return m_job->Board();
}

bool CSlotSession::BoardCrc(uint16_t& crc) {
    return m_job->BoardCrc(crc);
}

} // namespace tarvel
