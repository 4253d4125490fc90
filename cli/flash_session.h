#pragma once
// Drives the engine for one command-line operation, through the engine's notifications as the
// window receives them, and prints the system's log texts.

#include "cli/options.h"
#include "link/loader_link.h"
#include "platform/notify_window.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

enum CliExitCode { EXIT_OK = 0, EXIT_DEVICE_FAILED = 1, EXIT_USAGE = 2 };

struct Notice {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// The command line's window: a fixed ring of posted notifications, taken on the main thread.
class CNoticeQueue final : public CNotifyWindow {
public:
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    // Waits at most timeoutMs for a notice.
    bool Wait(Notice& notice, uint32_t timeoutMs);

private:
    static constexpr size_t CAPACITY = 64;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    Notice m_ring[CAPACITY]{};
    size_t m_head = 0;
    size_t m_count = 0;
};

// Prints "FILE:LINE: what is wrong" on stderr for the kept faults of a damaged hex file, then
// how many more there are.
void PrintHexFaults(const std::string& file, const HexCheck& check);

// Runs options.command against the device; returns the exit code.
int RunDeviceCommand(const CliOptions& options);
