/*
 * Routes tick reads and sleeps through one process-wide atomic pointer, which starts at a
 * steady-clock implementation and can be swapped by SetClock. The pointer is borrowed, so an
 * installed clock must outlive its use.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvel {

namespace {

class CSystemClock final : public CClock {
public:
    uint32_t TickCount() override {
        // The millisecond count is cut to 32 bits and wraps after about 49.7 days, so only
        // unsigned differences between ticks stay meaningful.
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

CSystemClock g_systemClock;
std::atomic<CClock*> g_clock{&g_systemClock};

} // namespace

CClock& SystemClock() {
    return g_systemClock;
}

void SetClock(CClock* clock) {
    g_clock.store(clock ? clock : &g_systemClock);
}

uint32_t ClockTicks() {
    return g_clock.load()->TickCount();
}

void ClockSleep(uint32_t ms) {
    g_clock.load()->Sleep(ms);
}

} // namespace tarvel
