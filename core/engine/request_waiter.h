#pragma once
// CRequestWaiter: one caller's end of an engine, and the engine's primitive for every caller
// that is not a window: a request sent and waited for, which returns the request's own answer,
// no response, or cancelled. It is the engine's request listener.
//
// Thread safety: SendAndWait runs on one thread at a time (the caller's); Cancel may be called
// from any thread at any time and wakes a waiting SendAndWait at once. Answered and Unanswered
// run on the engine's worker.

#include "core/engine/loader_link.h"
#include "core/engine/operations.h"
#include "core/engine/request_listener.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarvel {

enum class WaitOutcome {
    Answered,   // the device answered this request; data holds the answer
    NoResponse, // the attempts were spent, or nothing moved for the whole of them
    NotBuilt,   // the engine armed nothing (a program request with no record left, ...)
    Cancelled,  // Cancel, or the caller's stop flag
};

// Told of programming progress while a request is waited on.
class CWaitProgress {
public:
    virtual ~CWaitProgress() = default;
    // Records sent within the file's line count; on the waiting thread, every 50 ms or so.
    virtual void Progress(int32_t done, int32_t total) = 0;
};

// How one request ended, as the worker told it.
struct RequestEnd {
    bool answered; // false: unanswered
    uint8_t code;
    intptr_t data;
};

class CRequestWaiter final : public CRequestListener {
public:
    // A second flag that stops waits as Cancel does, read every slice (a signal handler may set
    // it); nullptr for none.
    explicit CRequestWaiter(const std::atomic<bool>* stop = nullptr) : m_stop(stop) {}

    void Answered(uint8_t code, intptr_t data) override;
    void Unanswered(uint8_t code) override;

    // Issues request on link (whose worker posts to this waiter) and waits for its answer.
    // Notices left from earlier requests are dropped first. A foreign answer that ended the
    // request (a late or duplicated answer to an earlier one) gets the request issued again once
    // such answers stop, at most ten times. Bounded: a request that shows no progress for its
    // attempts times its interval, plus two seconds, has no response. A cancelled request is
    // withdrawn from the engine (see CLoaderLink::CancelRequest).
    // lastWaits: the last transmission is given its interval too (see CLoaderLink::SendCommand).
    WaitOutcome SendAndWait(CLoaderLink& link, const RequestValues& request, intptr_t& data,
                            CWaitProgress* progress = nullptr, bool lastWaits = false);

    // Cancels the wait under way and every later one until ClearCancel.
    void Cancel();
    void ClearCancel();
    bool Cancelled() const;

    // Waits at most timeoutMs for a notice; false on time-out or cancel.
    bool Wait(RequestEnd& notice, uint32_t timeoutMs);

private:
    void Push(const RequestEnd& notice);
    void Drop();

    static constexpr size_t CAPACITY = 64;
    const std::atomic<bool>* m_stop;
    std::atomic<bool> m_cancel{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    RequestEnd m_ring[CAPACITY]{};
    size_t m_head = 0;
    size_t m_count = 0;
};

} // namespace tarvel
