#pragma once
// Waiting on the window's event loop: for the window's tests and its soak.

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace tarvel {

// Runs the event loop until done() or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tarvel
