#pragma once
// Millisecond tick count and sleep, replaceable by a test clock.
//
// Thread safety: ClockTicks and ClockSleep may be called from any thread. SetClock is meant for
// test set-up, before the threads that use the clock start.

#include <cstdint>

namespace tarvel {

class CClock {
public:
    virtual ~CClock() = default;
    // Milliseconds since an arbitrary start, wrapping at 2^32.
    virtual uint32_t TickCount() = 0;
    // Waits about ms milliseconds.
    virtual void Sleep(uint32_t ms) = 0;
};

// The system clock: steady_clock milliseconds truncated to 32 bits, and a real sleep that keeps
// a 1 ms pause close to 1 ms (one backend file per system: system_clock_posix.cpp, _win32.cpp).
CClock& SystemClock();

// Replaces the clock used by ClockTicks and ClockSleep; nullptr restores the system clock.
void SetClock(CClock* clock);

uint32_t ClockTicks();
void ClockSleep(uint32_t ms);

} // namespace tarvel
