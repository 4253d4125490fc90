#pragma once
// CLoaderLink: the bootloader protocol engine. It owns the hex source and the three links,
// builds requests, and runs one worker thread that sends each request, resends it after its
// interval, gives up when its attempts are spent, decodes answers and tells the request's
// listener how it ended: answered, or unanswered. While programming, the worker sends every
// further batch of records itself. A caller that blocks waits with CRequestWaiter; a window
// turns the listener's calls into notices of its own.
//
// Thread safety:
// - The window's thread (or the command line's main thread) calls the constructor and
//   destructor, StartWorker, StopWorker, SendCommand, GetImageCrc, GetProgress, the firmware's
//   Use and the link operations OpenLink, IsLinkOpen, CloseLink, IsLinkDevicePath.
// - The worker runs WorkerLoop: PollReceive (ReadLink, DecodeReceived, HandleResponse) and
//   ServiceTransmit (WriteLink).
// - SendCommand may run on both threads; building and arming a request, and the worker's use of
//   the armed frame, hold one lock, so a frame is never read while it is being built.
// - Links are opened and closed only while no worker runs: StopWorker first, StartWorker after.
// - Every link read and write is bounded, so the worker leaves its loop soon after StopWorker
//   asks; StopWorker joins it. No thread outlives the engine.

#include "core/engine/commands.h"
#include "core/engine/operations.h"
#include "core/engine/request_listener.h"
#include "core/image/hex_source.h"
#include "core/protocol/frame_codec.h"
#include "core/transport/hid_link.h"
#include "core/transport/link_trace.h"
#include "core/transport/link_type.h"
#include "core/transport/serial_link.h"
#include "core/transport/transport.h"
#include "core/transport/udp_link.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarvel {

enum TxState : int32_t {
    TX_READY = 0,   // nothing out; a request is armed when attempts are left
    TX_WAITING = 1, // a transmission is out; resend after the interval or give up
};

constexpr uint16_t POLL_BLOCK_SIZE = 245;

class CLoaderLink {
public:
    CLoaderLink();
    CLoaderLink(const CLoaderLink&) = delete;
    CLoaderLink& operator=(const CLoaderLink&) = delete;
    ~CLoaderLink();

    // Builds a request into the transmit frame and arms attempts transmissions, intervalMs
    // apart (CMD_RUN_APP always 1 and 10). False when nothing was armed: an unknown code, a
    // program request that finds no record, a verify request with no file open.
    // lastWaits: the last transmission, too, is given its interval for an answer before the
    // request is given up (otherwise, as always, it is given up at the next turn after it).
    bool SendCommand(uint8_t cmd, uint16_t attempts, uint16_t intervalMs, bool lastWaits = false);
    // The same with the request values of an operation.
    bool SendCommand(const RequestValues& request, bool lastWaits = false) {
        return SendCommand(request.cmd, request.attempts, request.intervalMs, lastWaits);
    }
    // Withdraws the request in flight: nothing more is sent for it, no notice comes for its
    // give-up, and an answer to a programming batch that arrives later arms no further batch.
    // The next SendCommand starts afresh.
    void CancelRequest();
    // CRC of the flash image of the loaded file, computed at load; 0 with no file open.
    uint16_t GetImageCrc();

    // Sets who is told how requests end and starts the worker if none runs. A new worker starts
    // from a clean transaction and receive state. False, with the system's reason in why, when
    // the system would not start its thread: nothing can be sent then.
    bool StartWorker(CRequestListener* listener, std::string* why = nullptr);
    // Asks the worker to leave its loop and joins it. The worker asks between turns, and a turn
    // is one link read and one link write, each bounded by the link's own read and write
    // times: StopWorker returns once the turn under way has ended, without another.
    void StopWorker();
    bool IsWorkerRunning() const { return m_workerThread.joinable(); }
    // True while a request is armed, out, or its silence is still to be told.
    bool IsRequestPending() const;
    // Resends, in the current programming run, of program frames in which an extended linear
    // address record follows a data record. The device keeps its address base from frame to
    // frame, so when it had taken the first transmission, the resend lays that data at the base
    // the frame left behind: stray data, possibly outside the verified range.
    uint32_t BaseShiftingResends() const { return m_baseShiftingResends.load(); }
    // The one test of a finished programming run: may the device hold stray data outside the
    // range that verification covers? (TEXT_STRAY_DATA says so to the user.)
    bool StrayDataPossible() const { return BaseShiftingResends() > 0; }
    // Transmissions beyond the first of each request since the engine was made (diagnostic).
    uint32_t Retransmissions() const { return m_retransmissions.load(std::memory_order_relaxed); }
    // Programming: records read within the file's line count. Other requests: transmissions
    // made within attempts. Writes nothing before the first request.
    void GetProgress(int32_t& position, int32_t& range);

    // Opens the link of type with its settings (the others are ignored) through a transport
    // over the engine's link of that type. False when it did not open: Transport() says why.
    // devices: told of USB devices arriving and leaving while the link is open.
    bool OpenLink(LinkType type, int32_t comPortIndex, int32_t baudIndex, uint32_t vendorId,
                  uint32_t productId, uint32_t udpPort, uint32_t ipAddress,
                  CDeviceListener* devices);
    // Opens a transport given by the caller, which the engine then reads and writes through.
    bool OpenTransport(std::unique_ptr<CTransport> transport, CDeviceListener* devices);
    // The transport of the last open (nullptr before one): what it talks to, why it failed.
    const CTransport* Transport() const { return m_transport.get(); }
    bool IsLinkOpen(LinkType type) const;
    // Closes whichever link is open.
    void CloseLink();
    long WriteLink(const uint8_t* data, uint16_t length);
    uint16_t ReadLink(uint8_t* buffer, uint16_t size);
    bool IsLinkDevicePath(LinkType type, const char* path) const;

    // True while a programming run has a batch armed or out.
    bool IsProgramming() const;
    // Reports every frame on the link to trace (nullptr: none); only while no worker runs.
    void SetTrace(CLinkTrace* trace);
    CHexSource& HexSource() { return m_hexSource; }
    CUdpLink& UdpLink() { return m_udpLink; }
    CSerialLink& SerialLink() { return m_serialLink; }
    CHidLink& HidLink() { return m_hidLink; }

private:
    // The test seam: runs the worker's loop turn by hand on one thread, feeds received bytes and
    // reads the request state. Tests only; nothing else of the engine is reachable from outside.
    friend class CLoaderLinkProbe;

    // The worker's loop and its turn: one bounded read, decoding and dispatch, then the transmit
    // service, then 1 ms of sleep.
    int WorkerLoop();
    void PollReceive();
    void ServiceTransmit();
    void HandleResponse();
    // m_commandBuffer[0..n) as a frame in m_txFrame; none when it would not fit.
    void EncodeFrame(uint16_t n);
    void DecodeReceived(const uint8_t* bytes, uint16_t count);
    // DecodeReceived, telling m_trace where frames end and what is dropped.
    void DecodeTraced(const uint8_t* bytes, uint16_t count);

    bool BuildAndArm(uint8_t cmd, uint16_t attempts, uint16_t intervalMs);
    bool BuildProgramPayload(uint16_t& n);
    // Tells the listener how the request of code ended.
    void TellAnswered(uint8_t code, intptr_t data);
    void TellUnanswered(uint8_t code);
    intptr_t ResponseData() const;

    std::thread m_workerThread;
    std::atomic<CRequestListener*> m_listener{nullptr};
    // The request payload followed by its two CRC bytes, before escaping.
    uint8_t m_commandBuffer[COMMAND_BUFFER_SIZE];
    uint8_t m_txFrame[TX_FRAME_SIZE];
    uint16_t m_txLength;
    uint8_t m_rxBuffer[RX_BUFFER_SIZE];
    uint16_t m_rxLength;
    uint16_t m_attemptsLeft;
    bool m_frameComplete;
    bool m_rxEscape = false; // the last byte taken by the decoder was an unescaped DLE
    uint8_t m_currentCommand;
    std::atomic<bool> m_noResponse{false};
    TxState m_txState;
    uint16_t m_attempts;
    uint16_t m_intervalMs;
    bool m_lastWaits = false;
    uint32_t m_nextSendTick = 0; // tick (ms) after which the next retransmission is due
    CHexSource m_hexSource;
    bool m_rewindBeforeProgram;
    LinkType m_activeLinkType;
    std::atomic<bool> m_stopRequested{false};
    // Starts the worker's thread: std::thread's, unless a test stands in for it.
    std::function<std::thread(std::function<void()>)> m_startThread;
    CSerialLink m_serialLink;
    CHidLink m_hidLink;
    CUdpLink m_udpLink;
    std::unique_ptr<CTransport> m_transport; // the one the worker reads and writes

    // Guards the request: m_commandBuffer, m_txFrame, m_txLength, m_currentCommand, m_attempts,
    // m_attemptsLeft, m_intervalMs, m_rewindBeforeProgram, m_requestWithdrawn and the held
    // record.
    mutable std::mutex m_commandMutex;
    // A record read for a program frame that it would have overfilled; it opens the next frame.
    uint8_t m_recordScratch[RECORD_SCRATCH_SIZE];
    uint16_t m_heldRecordLength;
    bool m_frameMovesBase = false;   // the armed program frame has a linear base record after data
    bool m_requestWithdrawn = false; // CancelRequest since the last SendCommand
    std::atomic<uint32_t> m_baseShiftingResends{0};
    std::atomic<uint32_t> m_retransmissions{0};
    CLinkTrace* m_trace = nullptr;
};

} // namespace tarvel
