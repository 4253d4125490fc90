#include "core/session/device_session.h"

#include "core/engine/operations.h"
#include "core/session/hints.h"
#include "core/session/target_identity.h"

#include <chrono>
#include <thread>

namespace tarvel {

namespace {

using Clock = std::chrono::steady_clock;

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

const char* RoundOutcomeWords(const std::string& outcome) {
    if (outcome == "verified")
        return "verified";
    if (outcome == "verification-failed")
        return "verification failed";
    if (outcome == "stray-data")
        return "stray data possible";
    return "no answer";
}

class CDeviceSession::CProgressRelay final : public CWaitProgress {
public:
    explicit CProgressRelay(CSessionEvents& events) : m_events(events) {}
    void Progress(int32_t done, int32_t total) override { m_events.Progress(done, total); }

private:
    CSessionEvents& m_events;
};

CDeviceSession::CDeviceSession(CSessionEvents& events, const std::atomic<bool>* stop)
    : m_events(events), m_waiter(stop) {}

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
    m_link.OpenLink(target.linkType, target.comPortIndex, target.baudIndex, target.vendorId,
                    target.productId, target.udpPort, target.udpAddress, &m_waiter);
    if (!m_link.IsLinkOpen(target.linkType)) {
        // The transport's own account; what it means and what to do depends on the link.
        const LinkOpenError& why = m_link.Transport()->OpenError();
        switch (target.linkType) {
        case LINK_SERIAL: {
            const CSerialLink& serial = m_link.SerialLink();
            std::string port = target.serialPath.empty() ? serial.PortName(target.comPortIndex)
                                                         : target.serialPath;
            hint = SerialOpenHint(port, why, serial.BaudRate(target.baudIndex));
            break;
        }
        case LINK_USB:
            hint = UsbOpenHint(target.Name(), why);
            break;
        case LINK_UDP:
            hint = "the system refused a UDP socket: " + why.message;
            break;
        }
        error = why.shown;
        return false;
    }
    m_open = true;
    m_link.StartWorker(&m_waiter);
    return true;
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
    SetTrace(&m_trace);
    return true;
}

void CDeviceSession::EndTrace() {
    m_link.StopWorker();
    m_trace.Close();
}

void CDeviceSession::SetTrace(CLinkTrace* trace) {
    bool running = m_link.IsWorkerRunning();
    m_link.StopWorker();
    m_link.SetTrace(trace);
    if (running)
        m_link.StartWorker(&m_waiter);
}

void CDeviceSession::Close() {
    m_link.StopWorker();
    if (m_open)
        m_link.CloseLink();
    m_open = false;
}

void CDeviceSession::UseFirmware(FirmwarePtr firmware) {
    m_link.HexSource().Use(std::move(firmware));
}

StepOutcome CDeviceSession::Ask(const RequestValues& request, intptr_t& data) {
    CProgressRelay relay(m_events);
    StepOutcome outcome = FromWait(m_waiter.SendAndWait(m_link, request, data, &relay));
    if (outcome == StepOutcome::NoResponse)
        Log(TEXT_NO_RESPONSE);
    return outcome;
}

StepOutcome CDeviceSession::Connect() {
    EnterPhase("connecting");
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
    return FromWait(m_waiter.SendAndWait(m_link, REQUEST_PROBE, data, nullptr));
}

bool CDeviceSession::DevicePresent(const DeviceTarget& target) {
    CHidLink& hid = m_link.HidLink();
    hid.SelectDevice(target.usbSerial, target.usbPath, target.usbPort);
    return hid.DevicePresent(target.vendorId, target.productId);
}

StepOutcome CDeviceSession::ReadVersion() {
    EnterPhase("connecting");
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

StepOutcome CDeviceSession::Erase() {
    EnterPhase("erasing");
    intptr_t data = 0;
    StepOutcome outcome = Ask(REQUEST_ERASE, data);
    if (outcome == StepOutcome::Done)
        Log(TEXT_FLASH_ERASED);
    return outcome;
}

StepOutcome CDeviceSession::Program(const RequestValues& request) {
    EnterPhase("programming");
    auto start = Clock::now();
    intptr_t data = 0;
    StepOutcome outcome = Ask(request, data);
    if (outcome == StepOutcome::Done) {
        int32_t position = 0, range = 0;
        m_link.GetProgress(position, range);
        m_events.Progress(position, range);
    }
    m_programSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (outcome != StepOutcome::Done)
        return outcome;
    ++m_programsCompleted;
    Log(TEXT_PROGRAMMING_COMPLETED);
    // Resent frames may have laid data outside the range that verification covers.
    if (m_link.StrayDataPossible()) {
        Log(TEXT_STRAY_DATA);
        return StepOutcome::StrayData;
    }
    return outcome;
}

StepOutcome CDeviceSession::Verify(uint16_t& deviceCrc) {
    EnterPhase("verifying");
    intptr_t data = 0;
    StepOutcome outcome = Ask(REQUEST_VERIFY, data);
    if (outcome != StepOutcome::Done)
        return outcome;
    deviceCrc = DeviceCrc(data);
    bool matched = VerifyMatches(data, m_link.GetImageCrc());
    Log(matched ? TEXT_VERIFY_OK : TEXT_VERIFY_FAILED);
    return matched ? StepOutcome::Done : StepOutcome::Mismatch;
}

StepOutcome CDeviceSession::Run() {
    EnterPhase("running");
    if (m_waiter.Cancelled())
        return StepOutcome::Cancelled;
    m_link.SendCommand(REQUEST_RUN_APP);
    // Nothing answers this request: wait until the worker has sent it.
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (m_link.IsRequestPending() && Clock::now() < deadline && !m_waiter.Cancelled()) {
        int32_t position = 0, range = 0;
        m_link.GetProgress(position, range);
        if (range > 0 && position >= range)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Log(TEXT_RUN_APP);
    return StepOutcome::Done;
}

FlashOutcome CDeviceSession::Flash(int rounds, bool runAfter) {
    FlashOutcome result;
    for (int round = 1; round <= rounds; ++round) {
        m_round = round;
        if (round > 1 && result.rounds.back() == "no-answer") {
            // Is the device still there?
            EnterPhase("connecting");
            intptr_t data = 0;
            result.outcome = Ask(REQUEST_CONNECT, data);
            if (result.outcome != StepOutcome::Done)
                break;
        }
        std::string outcome;
        StepOutcome step = Erase();
        if (step == StepOutcome::Done)
            step = Program(REQUEST_CHAIN_PROGRAM);
        uint16_t deviceCrc = 0;
        if (step == StepOutcome::StrayData)
            Log(TEXT_VERIFY_FAILED); // the round is not trusted, whatever the device's CRC says
        else if (step == StepOutcome::Done)
            step = Verify(deviceCrc);
        result.outcome = step;
        switch (step) {
        case StepOutcome::Done:
            outcome = "verified";
            break;
        case StepOutcome::Mismatch:
            outcome = "verification-failed";
            break;
        case StepOutcome::StrayData:
            outcome = "stray-data";
            break;
        case StepOutcome::NoResponse:
            outcome = "no-answer";
            break;
        case StepOutcome::NothingToSend:
        case StepOutcome::Cancelled:
            break;
        }
        if (outcome.empty())
            break; // the sequence ended: nothing to send, or cancelled
        result.rounds.push_back(outcome);
        m_events.RoundEnded(round, rounds, outcome);
        if (step == StepOutcome::Done)
            break;
    }
    m_round = 0;
    if (result.outcome == StepOutcome::Done && runAfter) {
        StepOutcome ran = Run();
        result.ran = ran == StepOutcome::Done;
        if (!result.ran)
            result.outcome = ran;
    }
    return result;
}

} // namespace tarvel
