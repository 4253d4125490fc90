#include "core/engine/loader_link.h"

#include "core/system/clock.h"

#include <chrono>
#include <cstring>
#include <system_error>

namespace tarvel {

namespace {

// Tick a is later than tick b, across the 32-bit wrap (about every 49.7 days).
bool TickAfter(uint32_t a, uint32_t b) {
    // The unsigned difference wraps and its sign gives the order: a = 5 and b = 0xFFFFFFFB differ
    // by 10, so a is later. Equal ticks are not later, and the two must lie less than 2^31 ms
    // apart.
    return static_cast<int32_t>(a - b) > 0;
}

void PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
    // Shifting makes the result independent of the host's byte order: 0x1234 in 2 bytes becomes
    // 0x34, 0x12.
    for (int k = 0; k < bytes; ++k)
        at[k] = static_cast<uint8_t>(value >> (8 * k));
}

} // namespace

CLoaderLink::CLoaderLink()
    : m_txLength(0), m_rxLength(0), m_attemptsLeft(0), m_frameComplete(false), m_currentCommand(0),
      m_txState(TX_READY), m_attempts(0), m_intervalMs(0), m_rewindBeforeProgram(true),
      m_activeLinkType(LINK_USB), m_heldRecordLength(0) {
    std::memset(m_commandBuffer, 0, sizeof m_commandBuffer);
    std::memset(m_txFrame, 0, sizeof m_txFrame);
    std::memset(m_rxBuffer, 0, sizeof m_rxBuffer);
    std::memset(m_recordScratch, 0, sizeof m_recordScratch);
}

CLoaderLink::~CLoaderLink() {
    // The worker uses the members, and destroying a std::thread that is still joinable would
    // terminate the process.
    StopWorker();
}

// ---- request building ----

bool CLoaderLink::SendCommand(uint8_t cmd, uint16_t attempts, uint16_t intervalMs, bool lastWaits) {
    std::lock_guard lock(m_commandMutex);
    m_requestWithdrawn = false;
    m_lastWaits = lastWaits;
    return BuildAndArm(cmd, attempts, intervalMs);
}

void CLoaderLink::CancelRequest() {
    std::lock_guard lock(m_commandMutex);
    m_requestWithdrawn = true;
    // Zero attempts and TX_READY belong together: zero attempts with TX_WAITING would be read by
    // ServiceTransmit as a give-up.
    m_attemptsLeft = 0;
    m_txState = TX_READY;
    // A give-up already raised but not yet told is dropped here, before PollReceive can report it.
    m_noResponse = false;
}

bool CLoaderLink::BuildAndArm(uint8_t cmd, uint16_t attempts, uint16_t intervalMs) {
    // EncodeFrame refuses to run unless this is 0, and a build that fails leaves it at 0.
    m_txLength = 0;
    m_currentCommand = cmd;
    uint16_t n = 0;
    switch (cmd) {
    case CMD_GET_VERSION:
    case CMD_ERASE:
    case CMD_RUN_APP:
        m_commandBuffer[0] = cmd;
        n = 1;
        break;
    case CMD_PROGRAM:
        if (!BuildProgramPayload(n))
            return false;
        break;
    case CMD_VERIFY: {
        if (!m_hexSource.IsOpen())
            return false;
        uint32_t start = 0, length = 0;
        uint16_t crc = 0;
        // The payload is the code at 0, start at 1 to 4, length at 5 to 8 and CRC at 9 to 10,
        // which makes 11 bytes.
        m_hexSource.BuildImage(start, length, crc);
        m_commandBuffer[0] = CMD_VERIFY;
        PutLittleEndian(m_commandBuffer + 1, start, 4);
        PutLittleEndian(m_commandBuffer + 5, length, 4);
        PutLittleEndian(m_commandBuffer + 9, crc, 2);
        n = VERIFY_PAYLOAD_LENGTH;
        break;
    }
    default:
        return false;
    }

    EncodeFrame(n);
    if (m_txLength == 0)
        return false;

    if (cmd == CMD_RUN_APP) {
        attempts = RUN_APP_ATTEMPTS;
        intervalMs = RUN_APP_INTERVAL_MS;
    }
    // Armed last: the worker transmits as soon as attempts are left.
    m_attempts = attempts;
    m_intervalMs = intervalMs;
    m_attemptsLeft = attempts;
    return true;
}

// Code, then up to eleven records. A record that would make the frame too long to encode closes
// the frame and is held for the next one, so no record is cut, lost or sent twice.
bool CLoaderLink::BuildProgramPayload(uint16_t& n) {
    m_commandBuffer[0] = CMD_PROGRAM;
    n = 1;
    m_frameMovesBase = false;
    // Only a new run starts over. HandleResponse clears the flag for later batches, which go on
    // from the file position and may open with a held record.
    if (m_rewindBeforeProgram) {
        m_heldRecordLength = 0;
        m_baseShiftingResends.store(0);
        if (!m_hexSource.Rewind())
            return false;
    }
    bool dataSeen = false;
    for (int slot = 0; slot < RECORDS_PER_FRAME; ++slot) {
        uint16_t got;
        if (m_heldRecordLength > 0) {
            // The held bytes are still in m_recordScratch, because nothing has been read since
            // they were put aside.
            got = m_heldRecordLength;
            m_heldRecordLength = 0;
        } else {
            got = m_hexSource.ReadRecord(m_recordScratch, RECORD_LINE_LIMIT);
        }
        // Only an empty first slot ends the run. A later empty slot adds nothing, so a short last
        // frame still goes out: 25 short records travel as 11, 11 and 3, and the fourth build
        // returns false.
        if (slot == 0 && got == 0)
            return false;
        if (n + got > MAX_ENCODABLE_PAYLOAD) {
            m_heldRecordLength = got;
            break;
        }
        std::memcpy(m_commandBuffer + n, m_recordScratch, got);
        n = static_cast<uint16_t>(n + got);
        // An extended linear address record after data: resent, that data would land at the
        // new base. (The other record kinds leave data below the flash window.)
        if (got >= 4) {
            // Byte 3 of a record is its type. The test comes before dataSeen is updated and
            // depends on order: data then base sets the flag, base then data does not.
            if (m_recordScratch[3] == RECORD_EXTENDED_LINEAR && dataSeen)
                m_frameMovesBase = true;
            dataSeen = dataSeen || m_recordScratch[3] == RECORD_DATA;
        }
    }
    return true;
}

uint16_t CLoaderLink::GetImageCrc() {
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    return m_hexSource.BuildImage(start, length, crc);
}

void CLoaderLink::EncodeFrame(uint16_t n) {
    if (n == 0 || n > MAX_ENCODABLE_PAYLOAD || m_txLength != 0) {
        m_txLength = 0;
        return;
    }
    EncodeFrameInto(m_commandBuffer, n, m_txFrame, m_txLength);
}

void CLoaderLink::DecodeReceived(const uint8_t* bytes, uint16_t count) {
    // The receive state lives in members, so a frame split over several reads continues where the
    // last block stopped.
    DecodeFrameBytes({m_rxBuffer, m_rxLength, m_frameComplete, m_rxEscape}, bytes, count);
}

void CLoaderLink::DecodeTraced(const uint8_t* bytes, uint16_t count) {
    uint16_t from = 0;
    for (uint16_t k = 0; k < count && !m_frameComplete; ++k) {
        // Must be worked out before decoding, which changes m_rxEscape; an escaped EOT is data and
        // ends no frame.
        bool endMark = bytes[k] == EOT && !m_rxEscape;
        DecodeReceived(bytes + k, 1);
        if (!endMark)
            continue;
        // from marks the first byte not yet reported. With 10 bytes and an end mark at index 5,
        // this reports 6 bytes and from becomes 6; if the frame is complete, the other 4 are
        // reported as dropped below.
        m_trace->Received(bytes + from, static_cast<uint16_t>(k + 1 - from));
        from = static_cast<uint16_t>(k + 1);
        if (m_frameComplete)
            m_trace->FrameReceived(m_rxBuffer[0]);
        else
            m_trace->BadFrame();
    }
    if (from == count)
        return;
    if (m_frameComplete)
        m_trace->Dropped(bytes + from, static_cast<uint16_t>(count - from));
    else
        m_trace->Received(bytes + from, static_cast<uint16_t>(count - from));
}

void CLoaderLink::SetTrace(CLinkTrace* trace) {
    m_trace = trace;
    m_udpLink.SetTrace(trace);
}

// ---- worker ----

bool CLoaderLink::StartWorker(CRequestListener* listener, std::string* why) {
    m_listener.store(listener);
    if (m_workerThread.joinable())
        return true;
    {
        std::lock_guard lock(m_commandMutex);
        m_attemptsLeft = 0;
    }
    m_txState = TX_READY;
    m_noResponse = false;
    m_frameComplete = false;
    m_rxLength = 0;
    m_rxEscape = false;
    m_stopRequested.store(false);
    try {
        auto loop = [this] { WorkerLoop(); };
        m_workerThread = m_startThread ? m_startThread(loop) : std::thread(loop);
    } catch (const std::system_error& e) {
        // No worker: nothing would be sent and no answer told; the caller fails at once.
        if (why)
            *why = e.code().message();
        return false;
    }
    return true;
}

void CLoaderLink::StopWorker() {
    if (!m_workerThread.joinable())
        return;
    m_stopRequested.store(true);
    // Every read and write of the loop is bounded, so the worker is at most one turn away.
    m_workerThread.join();
}

int CLoaderLink::WorkerLoop() {
    while (!m_stopRequested.load()) {
        PollReceive();
        ServiceTransmit();
        ClockSleep(1);
    }
    return 0;
}

void CLoaderLink::PollReceive() {
    uint8_t block[POLL_BLOCK_SIZE];
    uint16_t count = ReadLink(block, sizeof block);
    if (m_trace)
        DecodeTraced(block, count);
    else
        DecodeReceived(block, count);
    if (m_frameComplete) {
        {
            std::lock_guard lock(m_commandMutex);
            // Settled before HandleResponse runs, since that may arm the next program batch;
            // clearing afterwards would wipe it out.
            m_txState = TX_READY;
            m_attemptsLeft = 0;
        }
        // An answer that arrives just after the give-up still counts: no stale no-response.
        m_noResponse = false;
        m_frameComplete = false;
        HandleResponse();
    } else if (m_noResponse) {
        m_noResponse = false;
        m_frameComplete = false;
        // The code is copied under the lock and the listener is called without it, so a listener
        // that calls SendCommand does not deadlock.
        uint8_t code;
        {
            std::lock_guard lock(m_commandMutex);
            code = m_currentCommand;
        }
        if (code >= CMD_GET_VERSION && code <= CMD_VERIFY)
            TellUnanswered(code);
    }
}

void CLoaderLink::ServiceTransmit() {
    // A private copy of the frame lets the slow link write run without the lock, so other threads
    // need not wait for the link.
    uint8_t frame[TX_FRAME_SIZE];
    uint16_t length;
    std::unique_lock lock(m_commandMutex);
    if (m_txState == TX_READY) {
        if (m_attemptsLeft == 0)
            return;
        length = m_txLength;
        std::memcpy(frame, m_txFrame, length);
        --m_attemptsLeft;
        m_txState = TX_WAITING;
        uint16_t interval = m_intervalMs;
        uint8_t cmd = m_currentCommand;
        uint16_t attempts = m_attempts;
        // Counts from 1: with 3 attempts, the first send leaves 2, and 3 - 2 = 1.
        uint16_t attempt = static_cast<uint16_t>(m_attempts - m_attemptsLeft);
        lock.unlock();
        long written = WriteLink(frame, length);
        // The interval of the first transmission runs from the end of its write.
        m_nextSendTick = ClockTicks() + interval;
        if (m_trace)
            m_trace->Sent(cmd, attempt, attempts, frame, length, written > 0);
        return;
    }
    if (m_attemptsLeft == 0) {
        // With 3 attempts 5000 ms apart, sends fall at about 0, 5 and 10 s. The give-up follows
        // one turn after the third, or at about 15 s when m_lastWaits is set.
        if (m_lastWaits && !TickAfter(ClockTicks(), m_nextSendTick))
            return;
        m_noResponse = true;
        m_txState = TX_READY;
        if (m_trace)
            m_trace->GaveUp(m_currentCommand, m_attempts);
        return;
    }
    uint32_t now = ClockTicks();
    if (!TickAfter(now, m_nextSendTick))
        return;
    // Set before the write and under the lock, so a resend's interval runs from the moment it fell
    // due.
    m_nextSendTick = now + m_intervalMs;
    m_retransmissions.fetch_add(1, std::memory_order_relaxed);
    if (m_currentCommand == CMD_PROGRAM && m_frameMovesBase)
        ++m_baseShiftingResends;
    length = m_txLength;
    std::memcpy(frame, m_txFrame, length);
    --m_attemptsLeft;
    uint8_t cmd = m_currentCommand;
    uint16_t attempts = m_attempts;
    uint16_t attempt = static_cast<uint16_t>(m_attempts - m_attemptsLeft);
    lock.unlock();
    long written = WriteLink(frame, length);
    if (m_trace)
        m_trace->Sent(cmd, attempt, attempts, frame, length, written > 0);
}

void CLoaderLink::HandleResponse() {
    uint8_t code = m_rxBuffer[0];
    switch (code) {
    case CMD_GET_VERSION:
    case CMD_ERASE:
    case CMD_VERIFY:
        TellAnswered(code, ResponseData());
        break;
    case CMD_PROGRAM: {
        bool more;
        {
            std::lock_guard lock(m_commandMutex);
            // Leaves the switch with nothing armed and no notice to the listener.
            if (m_requestWithdrawn)
                break;
            // False for this build only, so the payload continues in the file; set back to true so
            // that the next SendCommand starts at the first record.
            m_rewindBeforeProgram = false;
            // Each batch gets the full number of attempts again, with the interval of the original
            // request.
            more = BuildAndArm(CMD_PROGRAM, m_attempts, m_intervalMs);
            m_rewindBeforeProgram = true;
        }
        // With no batch left, the answer to the last one stands for the whole run. The listener is
        // called after the lock is released.
        if (!more)
            TellAnswered(CMD_PROGRAM, ResponseData());
        break;
    }
    default:
        break;
    }
}

intptr_t CLoaderLink::ResponseData() const {
    uintptr_t data = 0;
    // The first byte after the code becomes the lowest: 0x34, 0x12 and then zeros give 0x1234.
    // Widening before the shift keeps the upper bytes.
    for (unsigned k = 0; k < RESPONSE_DATA_BYTES; ++k)
        data |= static_cast<uintptr_t>(m_rxBuffer[1 + k]) << (8 * k);
    return static_cast<intptr_t>(data);
}

void CLoaderLink::TellAnswered(uint8_t code, intptr_t data) {
    // Loaded once, so the pointer tested is the pointer called even if StartWorker stores another
    // meanwhile.
    if (CRequestListener* listener = m_listener.load())
        listener->Answered(code, data);
}

void CLoaderLink::TellUnanswered(uint8_t code) {
    if (CRequestListener* listener = m_listener.load())
        listener->Unanswered(code);
}

void CLoaderLink::GetProgress(int32_t& position, int32_t& range) {
    std::lock_guard lock(m_commandMutex);
    switch (m_currentCommand) {
    case CMD_PROGRAM:
        position = m_hexSource.RecordsRead();
        range = m_hexSource.LineCount();
        break;
    case CMD_GET_VERSION:
    case CMD_ERASE:
    case CMD_VERIFY:
    case CMD_RUN_APP:
        // With 30 attempts and 28 left this gives 2 of 30.
        position = m_attempts - m_attemptsLeft;
        range = m_attempts;
        break;
    default:
        break;
    }
}

bool CLoaderLink::IsProgramming() const {
    std::lock_guard lock(m_commandMutex);
    // TX_WAITING covers the last transmission, when no attempts are left but the batch is still
    // out.
    return m_currentCommand == CMD_PROGRAM && (m_attemptsLeft > 0 || m_txState == TX_WAITING);
}

bool CLoaderLink::IsRequestPending() const {
    std::lock_guard lock(m_commandMutex);
    // m_noResponse covers the gap between the give-up and the turn that tells it.
    return m_attemptsLeft > 0 || m_txState == TX_WAITING || m_noResponse.load();
}

// ---- links ----

bool CLoaderLink::OpenLink(LinkType type, int32_t comPortIndex, int32_t baudIndex,
                           uint32_t vendorId, uint32_t productId, uint32_t udpPort,
                           uint32_t ipAddress, CDeviceListener* devices) {
    m_activeLinkType = type;
    std::unique_ptr<CTransport> transport;
    switch (type) {
    case LINK_USB:
        transport = MakeHidTransport(m_hidLink, vendorId, productId);
        break;
    case LINK_SERIAL:
        transport = MakeSerialTransport(m_serialLink, comPortIndex, baudIndex);
        break;
    case LINK_UDP:
        transport = MakeUdpTransport(m_udpLink, static_cast<uint16_t>(udpPort & 0xFFFF), ipAddress);
        break;
    }
    // A type outside the three cases leaves transport null, so this returns false and the previous
    // transport stays in place.
    return transport && OpenTransport(std::move(transport), devices);
}

bool CLoaderLink::OpenTransport(std::unique_ptr<CTransport> transport, CDeviceListener* devices) {
    // Replaces and destroys the previous transport before the new one opens. A transport that
    // fails to open is kept, so Transport() can be asked why.
    m_transport = std::move(transport);
    return m_transport->Open(devices);
}

bool CLoaderLink::IsLinkOpen(LinkType type) const {
    switch (type) {
    case LINK_USB:
        return m_hidLink.IsOpen();
    case LINK_SERIAL:
        return m_serialLink.IsOpen();
    case LINK_UDP:
        return m_udpLink.IsOpen();
    }
    return false;
}

void CLoaderLink::CloseLink() {
    if (m_transport)
        m_transport->Close();
}

long CLoaderLink::WriteLink(const uint8_t* data, uint16_t length) {
    return m_transport ? m_transport->Write(data, length) : 0;
}

uint16_t CLoaderLink::ReadLink(uint8_t* buffer, uint16_t size) {
    // Before the first open a read yields 0 bytes, so the worker can run its turns without a link.
    return m_transport ? m_transport->Read(buffer, size) : 0;
}

bool CLoaderLink::IsLinkDevicePath(LinkType type, const char* path) const {
    if (type != LINK_USB)
        return false;
    return m_hidLink.MatchesDevicePath(path);
}

} // namespace tarvel
