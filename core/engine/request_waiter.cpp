/*
 * Turns the worker's notices into a blocking call. The worker pushes each request's end into a
 * small ring under the mutex, and SendAndWait empties it in short slices, matching notices to its
 * request by code alone. Between slices it looks for a stop, asks again after a foreign answer and
 * watches the link's progress to see whether anything still moves. The ring is emptied before a
 * request is sent, so two SendAndWait calls at once would lose or take each other's notices.
 */
#include "core/engine/request_waiter.h"

#include "core/engine/commands.h"

#include <chrono>

namespace tarvel {

namespace {

// The longest single sleep in SendAndWait. The caller's stop flag wakes nobody, so this also
// bounds how long it goes unseen during a wait.
constexpr uint32_t WAIT_SLICE_MS = 50;
constexpr uint32_t WAIT_MARGIN_MS = 2000;
constexpr int MAX_REISSUES = 10;

using Clock = std::chrono::steady_clock;

} // namespace

void CRequestWaiter::Answered(uint8_t code, intptr_t data) {
    Push({true, code, data});
}

void CRequestWaiter::Unanswered(uint8_t code) {
    Push({false, code, 0});
}

void CRequestWaiter::Push(const RequestEnd& end) {
    {
        std::lock_guard lock(m_mutex);
        if (m_count == CAPACITY) { // the oldest is dropped rather than blocking the worker
            m_head = (m_head + 1) % CAPACITY;
            --m_count;
        }
        m_ring[(m_head + m_count) % CAPACITY] = end;
        ++m_count;
    }
    m_ready.notify_one();
}

bool CRequestWaiter::Wait(RequestEnd& end, uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return m_count > 0 || m_cancel.load(); }))
        return false;
    if (m_count == 0)
        return false; // cancelled
    end = m_ring[m_head];
    m_head = (m_head + 1) % CAPACITY;
    --m_count;
    return true;
}

void CRequestWaiter::Drop() {
    std::lock_guard lock(m_mutex);
    m_head = 0;
    m_count = 0;
}

void CRequestWaiter::Cancel() {
    {
        // Stored under the mutex so that it cannot fall between Wait's check of its condition and
        // its going to sleep, where the wake-up would be lost.
        std::lock_guard lock(m_mutex);
        m_cancel.store(true);
    }
    m_ready.notify_all();
}

void CRequestWaiter::ClearCancel() {
    m_cancel.store(false);
}

bool CRequestWaiter::Cancelled() const {
    return m_cancel.load() || (m_stop && m_stop->load());
}

WaitOutcome CRequestWaiter::SendAndWait(CLoaderLink& link, const RequestValues& request,
                                        intptr_t& data, CWaitProgress* progress, bool lastWaits) {
    // The engine gives up after attempts x interval; while programming, each batch has that much.
    const auto quietLimit =
        std::chrono::milliseconds(uint32_t{request.attempts} * request.intervalMs + WAIT_MARGIN_MS);
    const uint8_t cmd = request.cmd;
    if (Cancelled())
        return WaitOutcome::Cancelled;
    Drop();
    if (!link.SendCommand(request, lastWaits))
        return WaitOutcome::NotBuilt;
    int reissues = 0;
    bool reissueWhenQuiet = false;
    auto lastActivity = Clock::now();
    // No position read yet: a first reading of 0 or more counts as activity.
    int32_t lastPosition = -1;
    for (;;) {
        if (Cancelled()) {
            link.CancelRequest();
            return WaitOutcome::Cancelled;
        }
        RequestEnd end{};
        if (Wait(end, WAIT_SLICE_MS)) {
            if (end.answered && end.code == cmd) {
                data = end.data;
                return WaitOutcome::Answered;
            }
            if (!end.answered && end.code == cmd)
                return WaitOutcome::NoResponse;
            // A late or duplicated answer to an earlier request ends the request in flight
            // (it is dropped, or no longer resent). Once such answers stop coming, ask again.
            if (end.answered)
                reissueWhenQuiet = true;
            continue;
        }
        // Wait returns false on Cancel too; going round again reaches the branch that withdraws
        // the request.
        if (Cancelled())
            continue;
        auto now = Clock::now();
        if (reissueWhenQuiet && !link.IsRequestPending()) {
            reissueWhenQuiet = false;
            if (++reissues > MAX_REISSUES)
                return WaitOutcome::NoResponse;
            link.SendCommand(request, lastWaits);
            lastActivity = now;
        }
        int32_t position = 0, range = 0;
        link.GetProgress(position, range);
        if (cmd == CMD_PROGRAM && progress)
            progress->Progress(position, range);
        if (position != lastPosition) {
            lastPosition = position;
            lastActivity = now;
        }
        // With 3 attempts of 500 ms the limit is 3500 ms, counted from the last change of position
        // or reissue, not from the first sending.
        if (now - lastActivity > quietLimit)
            return WaitOutcome::NoResponse;
    }
}

} // namespace tarvel
