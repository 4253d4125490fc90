#include "core/system/clock.h"

#include <atomic>

namespace tarvel {

namespace {

// nullptr: the system clock (so the value is set before any constructor runs).
std::atomic<CClock*> g_clock{nullptr};

CClock& Current() {
    CClock* clock = g_clock.load();
    return clock ? *clock : SystemClock();
}

} // namespace

void SetClock(CClock* clock) {
    g_clock.store(clock);
}

uint32_t ClockTicks() {
    return Current().TickCount();
}

void ClockSleep(uint32_t ms) {
    Current().Sleep(ms);
}

} // namespace tarvel
