#pragma once
// Test access to the engine's private state.

#include "link/loader_link.h"

#include <vector>

using Bytes = std::vector<uint8_t>;

struct CLoaderLinkTestAccess {
    static uint16_t& TxLength(CLoaderLink& l) { return l.m_txLength; }
    static Bytes TxFrame(CLoaderLink& l) { return Bytes(l.m_txFrame, l.m_txFrame + l.m_txLength); }
    static uint16_t RxLength(CLoaderLink& l) { return l.m_rxLength; }
    static bool FrameComplete(CLoaderLink& l) { return l.m_frameComplete; }
    static void ClearComplete(CLoaderLink& l) { l.m_frameComplete = false; }
    static Bytes Payload(CLoaderLink& l) {
        return Bytes(l.m_rxBuffer, l.m_rxBuffer + l.m_rxLength - 2);
    }
    static uint8_t CurrentCommand(CLoaderLink& l) { return l.m_currentCommand; }
    static uint16_t AttemptsLeft(CLoaderLink& l) { return l.m_attemptsLeft; }
    static uint16_t Attempts(CLoaderLink& l) { return l.m_attempts; }
    static uint16_t IntervalMs(CLoaderLink& l) { return l.m_intervalMs; }
    static TxState State(CLoaderLink& l) { return l.m_txState; }
    static bool NoResponse(CLoaderLink& l) { return l.m_noResponse.load(); }
    // What a poll does when a frame completes, before it dispatches the frame.
    static void EndTransaction(CLoaderLink& l) {
        l.m_txState = TX_READY;
        l.m_attemptsLeft = 0;
    }
    static LinkType ActiveLinkType(CLoaderLink& l) { return l.m_activeLinkType; }
};
using Access = CLoaderLinkTestAccess;
