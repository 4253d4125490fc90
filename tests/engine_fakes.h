#pragma once
// A test clock and a scripted socket layer for driving the engine without a network.

#include "app/notify_window.h"
#include "core/engine/commands.h"
#include "core/system/clock.h"
#include "core/transport/udp_socket_api.h"
#include "frame_helpers.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel {

// Time moves only when the engine sleeps or a read waits out its time-out.
class CTestClock final : public CClock {
public:
    explicit CTestClock(uint32_t start = 1000) : m_now(start) {}
    uint32_t TickCount() override { return m_now.load(); }
    void Sleep(uint32_t ms) override { m_now += ms; }
    void Advance(uint32_t ms) { m_now += ms; }

private:
    std::atomic<uint32_t> m_now;
};

// Installs a clock for the life of a scope.
class CClockScope {
public:
    explicit CClockScope(CClock& clock) { SetClock(&clock); }
    ~CClockScope() { SetClock(nullptr); }
};

inline uint32_t Ipv4(const char* dotted) {
    uint32_t address = 0;
    ParseDottedQuad(dotted, address);
    return address;
}

inline Ipv4Endpoint Endpoint(const char* dotted, uint16_t port) {
    return {Ipv4(dotted), port};
}

// The device side of the socket: every datagram the engine sends is recorded and handed to
// the script, which may queue answers. A read with nothing queued costs the time-out.
class CScriptedSocket final : public CUdpSocketApi {
public:
    struct Sent {
        uint32_t tick;
        std::vector<uint8_t> bytes;
        Ipv4Endpoint to;
    };
    struct Incoming {
        std::vector<uint8_t> bytes;
        Ipv4Endpoint from;
    };
    using Script =
        std::function<void(const std::vector<uint8_t>& payload, CScriptedSocket& socket)>;

    CScriptedSocket(CTestClock& clock, Ipv4Endpoint peer) : m_clock(clock), m_peer(peer) {}

    void SetScript(Script script) {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
    }
    // Queues an answer frame from the peer.
    void Answer(std::vector<uint8_t> payload) { Deliver(AnswerFrame(std::move(payload)), m_peer); }
    void Deliver(std::vector<uint8_t> bytes, Ipv4Endpoint from) {
        m_inbox.push_back({std::move(bytes), from});
    }
    std::vector<Sent> SentFrames() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

    bool failSocket = false;
    bool failTimeout = false;
    int closed = 0;

    SocketHandle Socket() override { return failSocket ? NO_SOCKET : 7; }
    bool SetReceiveTimeout(SocketHandle, uint32_t ms) override {
        timeoutMs = ms;
        return !failTimeout;
    }
    long SendTo(SocketHandle, const uint8_t* data, size_t length, const Ipv4Endpoint& to) override {
        std::lock_guard lock(m_mutex);
        std::vector<uint8_t> bytes(data, data + length);
        m_sent.push_back({m_clock.TickCount(), bytes, to});
        if (m_script)
            m_script(FramePayload(bytes), *this);
        return static_cast<long>(length);
    }
    long ReceiveFrom(SocketHandle, uint8_t* buffer, size_t size, Ipv4Endpoint& from,
                     bool wait) override {
        std::lock_guard lock(m_mutex);
        if (m_inbox.empty()) {
            if (wait)
                m_clock.Advance(timeoutMs);
            return SOCKET_FAILED;
        }
        Incoming in = std::move(m_inbox.front());
        m_inbox.pop_front();
        std::memcpy(buffer, in.bytes.data(), std::min(size, in.bytes.size()));
        from = in.from;
        return static_cast<long>(in.bytes.size());
    }
    void CloseSocket(SocketHandle) override { ++closed; }
    bool Bind(SocketHandle, const Ipv4Endpoint&) override { return false; }
    bool LocalEndpoint(SocketHandle, Ipv4Endpoint&) override { return false; }

    uint32_t timeoutMs = 0;

private:
    CTestClock& m_clock;
    Ipv4Endpoint m_peer;
    std::mutex m_mutex;
    Script m_script;
    std::deque<Incoming> m_inbox;
    std::vector<Sent> m_sent;
};

// Records how requests ended, as the window's notices, with the tick they came at; Wait blocks
// (bounded, real time).
class CRecordingWindow final : public CRequestListener {
public:
    struct Notice {
        uint32_t tick;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
    };
    explicit CRecordingWindow(CClock& clock) : m_clock(clock) {}
    void Answered(uint8_t code, intptr_t data) override { Post(WM_LINK_RESPONSE, code, data); }
    void Unanswered(uint8_t code) override { Post(WM_LINK_NO_RESPONSE, code, 0); }
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
        {
            std::lock_guard lock(m_mutex);
            m_notices.push_back({m_clock.TickCount(), message, wParam, lParam});
        }
        m_posted.notify_all();
    }
    std::vector<Notice> Notices() {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }
    bool WaitFor(size_t count, int timeoutMs = 10000) {
        std::unique_lock lock(m_mutex);
        return m_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return m_notices.size() >= count; });
    }

private:
    CClock& m_clock;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::vector<Notice> m_notices;
};

} // namespace tarvel
