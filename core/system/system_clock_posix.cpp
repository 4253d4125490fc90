// The system clock on POSIX: steady_clock milliseconds and nanosleep, which keeps a 1 ms pause
// close to 1 ms.

#include "core/system/clock.h"

#include <chrono>
#include <thread>

namespace tarvel {

namespace {

class CPosixClock final : public CClock {
public:
    uint32_t TickCount() override {
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

CPosixClock g_systemClock;

} // namespace

CClock& SystemClock() {
    return g_systemClock;
}

} // namespace tarvel
