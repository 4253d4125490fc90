// The system clock on Windows.
//
// Windows sleeps in ticks of its timer, about 15.6 ms unless a program asks for more: a plain
// Sleep(1) then pauses up to 15 times longer than the engine's worker expects between two turns
// of its loop, and a flash takes many times longer than on Linux. Each pause therefore waits on
// a high-resolution waitable timer (Windows 10 1803 and later), one per thread; where there is
// none, the timer resolution is raised to 1 ms for the life of the process (timeBeginPeriod,
// ended by timeEndPeriod at exit). Wine does not show the difference: its sleeps are precise.

#include "core/system/clock.h"

#include <windows.h>

#include <chrono>
#include <mmsystem.h>
#include <mutex>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tarvel {

namespace {

// Raises the system timer's resolution to 1 ms while the process runs.
class CTimerResolution {
public:
    CTimerResolution() : m_raised(::timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~CTimerResolution() {
        if (m_raised)
            ::timeEndPeriod(1);
    }

private:
    bool m_raised;
};

// This thread's high-resolution timer, or nullptr where the system has none.
HANDLE ThreadTimer() {
    struct Timer {
        HANDLE handle = ::CreateWaitableTimerExW(
            nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        ~Timer() {
            if (handle)
                ::CloseHandle(handle);
        }
    };
    thread_local Timer timer;
    return timer.handle;
}

class CWindowsClock final : public CClock {
public:
    uint32_t TickCount() override {
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

    void Sleep(uint32_t ms) override {
        if (HANDLE timer = ThreadTimer()) {
            LARGE_INTEGER due;
            due.QuadPart = -static_cast<LONGLONG>(ms) * 10000; // relative, in 100 ns units
            if (::SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, 0) &&
                ::WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0)
                return;
        }
        static CTimerResolution resolution; // only where no high-resolution timer exists
        ::Sleep(ms);
    }
};

CWindowsClock g_systemClock;

} // namespace

CClock& SystemClock() {
    return g_systemClock;
}

} // namespace tarvel
