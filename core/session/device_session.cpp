#include "core/session/device_session.h"

#include "core/engine/operations.h"
#include "core/session/hints.h"
#include "core/session/target_identity.h"

#include <chrono>
#include <thread>

namespace tarvel {

namespace {

using Clock = std::chrono::steady_clock;

// Cancelled only leaves the switch, so the last return serves it and also gives a defined result
// for a value outside the enumerators.
StepOutcome FromWait(WaitOutcome outcome) {
    switch (outcome) {
    case WaitOutcome::Answered:
        return StepOutcome::Done;
    case WaitOutcome::NoResponse:
        return StepOutcome::NoResponse;
    case WaitOutcome::NotBuilt:
        return StepOutcome::NothingToSend;
    case WaitOutcome::Cancelled:
        break;
    }
    return StepOutcome::Cancelled;
}

} // namespace

const char* RoundOutcomeWords(RoundOutcome outcome) {
    switch (outcome) {
    case RoundOutcome::Verified:
        return "verified";
    case RoundOutcome::VerificationFailed:
        return "verification failed";
    case RoundOutcome::StrayData:
        return "stray data possible";
    case RoundOutcome::NoAnswer:
        break;
    }
    return "no answer";
}

std::string RoundLine(int round, int rounds, RoundOutcome outcome) {
    std::string text = "Round " + std::to_string(round) + " of " + std::to_string(rounds) + ": " +
                       RoundOutcomeWords(outcome);
    if (outcome != RoundOutcome::Verified && round < rounds)
        text += outcome == RoundOutcome::NoAnswer ? "; connecting again to flash again"
                                                  : "; erasing and flashing again";
    return text;
}

// Passes the waiter's progress on to the session's events. It is created on the stack for one wait
// and owns nothing.
class CDeviceSession::CProgressRelay final : public CWaitProgress {
public:
    explicit CProgressRelay(CSessionEvents& events) : m_events(events) {}
    void Progress(int32_t done, int32_t total) override { m_events.Progress(done, total); }

private:
    CSessionEvents& m_events;
};

CDeviceSession::CDeviceSession(CSessionEvents& events, const std::atomic<bool>* stop)
    : m_events(events), m_waiter(stop) {}

// The worker must be stopped before the members it uses, such as the waiter and the trace, are
// destroyed.
CDeviceSession::~CDeviceSession() {
    Close();
}

bool CDeviceSession::Open(const DeviceTarget& target, std::string& error, std::string& hint) {
    Close();
    m_target = target;
    m_connected = false;
    m_version.clear();
    m_link.SerialLink().SetDevicePath(target.serialPath);
    m_link.HidLink().SelectDevice(target.usbSerial, target.usbPath, target.usbPort);
    // No window here to tell of devices coming and going; the system's one monitor is left to
    // the window's link.
    m_link.HidLink().SetMonitor(&NoDeviceMonitor());
    m_ambiguous = UsbAmbiguity(target, error, hint);
    if (m_ambiguous)
        return false;
    m_link.OpenLink(target.linkType, target.comPortIndex, target.baudIndex, target.vendorId,
                    target.productId, target.udpPort, target.udpAddress, nullptr);
    if (!m_link.IsLinkOpen(target.linkType)) {
        // The transport's own account; what it means and what to do depends on the link.
        const LinkOpenError& why = m_link.Transport()->OpenError();
        switch (target.linkType) {
        case LINK_SERIAL: {
            const CSerialLink& serial = m_link.SerialLink();
            std::string port = target.serialPath.empty() ? serial.PortName(target.comPortIndex)
                                                         : target.serialPath;
            hint = SerialOpenHint(port, why, serial.BaudRate(target.baudIndex), m_words);
            break;
        }
        case LINK_USB:
            hint = UsbOpenHint(target.Name(), why, m_words);
            break;
        case LINK_UDP:
            hint = "the system refused a UDP socket: " + why.message;
            break;
        }
        error = why.shown;
        return false;
    }
    std::string why;
    if (!m_link.StartWorker(&m_waiter, &why)) {
        // Nothing could be sent or answered: the call fails now, not after a silent wait.
        m_link.CloseLink();
        error = "the link's worker thread did not start: " + why;
        hint = "the system is short of threads or memory; close other programs and try again";
        return false;
    }
    m_open = true;
    return true;
}

bool CDeviceSession::UsbAmbiguity(const DeviceTarget& target, std::string& error,
                                  std::string& hint) {
    if (target.linkType != LINK_USB || !target.usbPath.empty())
        return false;
    // Two boards that answer to one selection: which one would be flashed is the system's
    // enumeration order, so none is.
    m_link.HidLink().SelectDevice(target.usbSerial, target.usbPath, target.usbPort);
    std::vector<HidMatch> matches = m_link.HidLink().Matching(target.vendorId, target.productId);
    if (matches.size() < 2)
        return false;
    error = target.Name() + " matches " + std::to_string(matches.size()) + " attached devices";
    hint = UsbAmbiguousHint(target, matches);
    return true;
}

std::string CDeviceSession::UsbDevicePath() {
    return m_target.linkType == LINK_USB ? m_link.HidLink().DevicePath() : std::string();
}

std::string CDeviceSession::UsbDeviceSerialNumber() {
    return m_target.linkType == LINK_USB ? m_link.HidLink().DeviceSerialNumber() : std::string();
}

bool CDeviceSession::Lock(const DeviceTarget& target, std::string& error) {
    CTargetIdentities identities(SystemHidApi());
    return m_lock.Acquire(identities.Of(target), error);
}

bool CDeviceSession::StartTrace(const std::string& file, std::string& error,
                                std::function<void(const std::string&, int)> onFailure) {
    m_trace.OnFailure([this, told = std::move(onFailure)](const std::string& what, int why) {
        if (told)
            told(what, why);
        m_waiter.Cancel();
    });
    if (!m_trace.Open(file, m_target.Name(), error))
        return false;
    if (SetTrace(&m_trace))
        return true;
    m_trace.Close();
    error = "the link's worker thread did not start again";
    return false;
}

// The worker is not started again here; a later Open does that.
void CDeviceSession::EndTrace() {
    m_link.StopWorker();
    m_trace.Close();
}

bool CDeviceSession::SetTrace(CLinkTrace* trace) {
    bool running = m_link.IsWorkerRunning();
    m_link.StopWorker();
    m_link.SetTrace(trace);
    if (!running || m_link.StartWorker(&m_waiter))
        return true;
    Close(); // no worker: the next call finds the link closed rather than waiting in vain
    return false;
}

// The worker uses the link and therefore stops first. Calling this again changes nothing, since
// m_open is already false.
void CDeviceSession::Close() {
    m_link.StopWorker();
    if (m_open)
        m_link.CloseLink();
    m_open = false;
}

void CDeviceSession::UseFirmware(FirmwarePtr firmware) {
    m_link.HexSource().Use(std::move(firmware));
}

// Adds progress and the no-response log line for Connect and ReadVersion; Probe and ReadCrc stay
// silent by calling the waiter themselves.
StepOutcome CDeviceSession::Ask(const RequestValues& request, intptr_t& data) {
    CProgressRelay relay(m_events);
    StepOutcome outcome = FromWait(m_waiter.SendAndWait(m_link, request, data, &relay));
    if (outcome == StepOutcome::NoResponse)
        Log(TEXT_NO_RESPONSE);
    return outcome;
}

StepOutcome CDeviceSession::Connect() {
    EnterPhase(BoardPhase::Connecting);
    Log(TEXT_PLEASE_RESET);
    intptr_t data = 0;
    StepOutcome outcome = Ask(REQUEST_CONNECT, data);
    if (outcome != StepOutcome::Done)
        return outcome;
    Log(TEXT_CONNECTED);
    TakeVersion(data);
    return outcome;
}

StepOutcome CDeviceSession::Probe() {
    intptr_t data = 0;
    return FromWait(m_waiter.SendAndWait(m_link, REQUEST_PROBE, data, nullptr, true));
}

// crc is written only on Done and otherwise keeps the caller's value.
StepOutcome CDeviceSession::ReadCrc(uint16_t& crc) {
    intptr_t data = 0;
    StepOutcome outcome =
        FromWait(m_waiter.SendAndWait(m_link, REQUEST_CRC_LOOK, data, nullptr, true));
    if (outcome == StepOutcome::Done)
        crc = tarvel::DeviceCrc(data);
    return outcome;
}

bool CDeviceSession::DevicePresent(const DeviceTarget& target) {
    CHidLink& hid = m_link.HidLink();
    hid.SelectDevice(target.usbSerial, target.usbPath, target.usbPort);
    return hid.DevicePresent(target.vendorId, target.productId);
}

StepOutcome CDeviceSession::ReadVersion() {
    EnterPhase(BoardPhase::Connecting);
    intptr_t data = 0;
    StepOutcome outcome = Ask(REQUEST_VERSION, data);
    if (outcome == StepOutcome::Done)
        TakeVersion(data);
    return outcome;
}

void CDeviceSession::TakeVersion(intptr_t answer) {
    m_connected = true;
    std::string line = VersionLine(answer);
    Log(line.c_str());
    m_version = VersionText(answer);
}

namespace {

// The command line's and the library's values: a round the device stopped answering in is
// followed by a connect, and a programming run that may have laid stray data ends its round.
SequenceValues SessionValues(int rounds) {
    SequenceValues values;
    values.rounds = rounds;
    values.reconnect = true;
    values.strayDataEndsProgram = true;
    return values;
}

} // namespace

// Start has already stored the first request when the loop begins. Each result given to the
// sequence either stores the next request in m_pending or ends the run, so the loop stops without
// a test of its own for the last step.
StepOutcome CDeviceSession::RunSequence(const SequenceValues& values, SequenceStart start) {
    m_sequence.Start(values, start);
    while (m_sequence.Running()) {
        // A copy, because the sequence overwrites m_pending while it handles this request's
        // result.
        const RequestValues request = m_pending;
        CProgressRelay relay(m_events);
        auto begun = Clock::now();
        intptr_t data = 0;
        WaitOutcome waited = m_waiter.SendAndWait(m_link, request, data, &relay);
        // Counted however the wait ended, so silent and cancelled programming runs add their time
        // too.
        if (request.cmd == CMD_PROGRAM)
            m_programSeconds += std::chrono::duration<double>(Clock::now() - begun).count();
        switch (waited) {
        case WaitOutcome::Answered:
            m_sequence.OnAnswer(request.cmd, data);
            break;
        case WaitOutcome::NoResponse:
            m_sequence.OnSilence(request.cmd);
            break;
        case WaitOutcome::NotBuilt:
            m_sequence.OnNotSent();
            break;
        case WaitOutcome::Cancelled:
            m_sequence.Cancel();
            break;
        }
    }
    // Phases entered outside the sequence, such as "running" after a flash, must report round 0.
    m_round = 0;
    return m_sequence.Result().outcome;
}

// The sequence calls this before it looks for stray data, so a run that ends as StrayData is
// counted as completed as well.
void CDeviceSession::Programmed() {
    int32_t position = 0, range = 0;
    m_link.GetProgress(position, range);
    m_events.Progress(position, range);
    ++m_programsCompleted;
}

StepOutcome CDeviceSession::Erase() {
    return RunSequence(SessionValues(1), SequenceStart::Erase);
}

StepOutcome CDeviceSession::Program(const RequestValues& request) {
    SequenceValues values = SessionValues(1);
    values.program = request;
    return RunSequence(values, SequenceStart::Program);
}

// deviceCrc is written only when the device answered; after silence or a cancel the caller's value
// stays.
StepOutcome CDeviceSession::Verify(uint16_t& deviceCrc) {
    StepOutcome outcome = RunSequence(SessionValues(1), SequenceStart::Verify);
    if (outcome == StepOutcome::Done || outcome == StepOutcome::Mismatch)
        deviceCrc = m_sequence.DeviceCrc();
    return outcome;
}

StepOutcome CDeviceSession::Run() {
    EnterPhase(BoardPhase::Running);
    if (m_waiter.Cancelled())
        return StepOutcome::Cancelled;
    m_link.SendCommand(REQUEST_RUN_APP);
    // Nothing answers this request: wait until its transaction has ended (sent, its interval
    // passed, the worker's give-up taken in), not only until it was sent. A request made while
    // that give-up is pending would be told "no response" for it at once.
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (m_link.IsRequestPending() && Clock::now() < deadline && !m_waiter.Cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Log(TEXT_RUN_APP);
    return StepOutcome::Done;
}

FlashOutcome CDeviceSession::Flash(int rounds, bool runAfter) {
    // The return value is not needed: Result holds the same outcome together with the list of
    // rounds.
    RunSequence(SessionValues(rounds), SequenceStart::Chain);
    FlashOutcome result = m_sequence.Result();
    if (result.outcome == StepOutcome::Done && runAfter) {
        StepOutcome ran = Run();
        result.ran = ran == StepOutcome::Done;
        // A start that did not happen replaces the outcome, so a cancel here gives Cancelled
        // although the last entry in rounds is "verified".
        if (!result.ran)
            result.outcome = ran;
    }
    return result;
}

} // namespace tarvel
