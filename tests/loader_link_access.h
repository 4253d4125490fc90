#pragma once
// The engine's test seam: loop turns by hand, received bytes fed in, and the request state
// read back. It changes nothing that the engine's own operations do not.

#include "core/engine/loader_link.h"

#include <algorithm>
#include <vector>

namespace tarvel {

using Bytes = std::vector<uint8_t>;

class CLoaderLinkProbe {
public:
    // One turn of the worker's loop without its sleep, or either half of it.
    static void Turn(CLoaderLink& l) {
        l.PollReceive();
        l.ServiceTransmit();
    }
    static void PollReceive(CLoaderLink& l) { l.PollReceive(); }
    static void ServiceTransmit(CLoaderLink& l) { l.ServiceTransmit(); }
    // Bytes as the link would deliver them to the decoder.
    static void Receive(CLoaderLink& l, const Bytes& bytes) {
        l.DecodeReceived(bytes.data(), static_cast<uint16_t>(bytes.size()));
    }
    // An answer received and dispatched, as a poll that reads it does (no link needed).
    static void Answer(CLoaderLink& l, const Bytes& frame) {
        Receive(l, frame);
        l.PollReceive();
    }
    // The transport the worker reads and writes, in place of the link's own.
    static void UseTransport(CLoaderLink& l, std::unique_ptr<CTransport> transport) {
        l.m_transport = std::move(transport);
    }
    // How the worker's thread is started (a stand-in may throw as std::thread does).
    static void StartThreadsWith(CLoaderLink& l,
                                 std::function<std::thread(std::function<void()>)> start) {
        l.m_startThread = std::move(start);
    }
    static bool StopRequested(const CLoaderLink& l) { return l.m_stopRequested.load(); }
    // A payload encoded as SendCommand encodes its request.
    static Bytes Encode(CLoaderLink& l, const Bytes& payload) {
        std::lock_guard lock(l.m_commandMutex);
        std::copy(payload.begin(), payload.end(), l.m_commandBuffer);
        l.m_txLength = 0;
        l.EncodeFrame(static_cast<uint16_t>(payload.size()));
        return Bytes(l.m_txFrame, l.m_txFrame + l.m_txLength);
    }

    static uint16_t TxLength(CLoaderLink& l) { return l.m_txLength; }
    static Bytes TxFrame(CLoaderLink& l) { return Bytes(l.m_txFrame, l.m_txFrame + l.m_txLength); }
    static uint16_t RxLength(CLoaderLink& l) { return l.m_rxLength; }
    static bool FrameComplete(CLoaderLink& l) { return l.m_frameComplete; }
    static Bytes Payload(CLoaderLink& l) {
        return Bytes(l.m_rxBuffer, l.m_rxBuffer + l.m_rxLength - 2);
    }
    static const uint8_t* CommandBuffer(CLoaderLink& l) { return l.m_commandBuffer; }
    static bool RxEscape(CLoaderLink& l) { return l.m_rxEscape; }
    static uint8_t CurrentCommand(CLoaderLink& l) { return l.m_currentCommand; }
    static uint16_t AttemptsLeft(CLoaderLink& l) { return l.m_attemptsLeft; }
    static uint16_t Attempts(CLoaderLink& l) { return l.m_attempts; }
    static uint16_t IntervalMs(CLoaderLink& l) { return l.m_intervalMs; }
    static TxState State(CLoaderLink& l) { return l.m_txState; }
    static bool NoResponse(CLoaderLink& l) { return l.m_noResponse.load(); }
    static LinkType ActiveLinkType(CLoaderLink& l) { return l.m_activeLinkType; }
};
using Access = CLoaderLinkProbe;

} // namespace tarvel
