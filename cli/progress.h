#pragma once
// Programming progress on stderr: one live bar on a terminal, plain lines otherwise.

#include <chrono>
#include <cstdint>

namespace tarvel {

class CProgressDisplay {
public:
    // quiet: show nothing.
    explicit CProgressDisplay(bool quiet);
    // The image length, for the throughput estimate.
    void SetImageBytes(uint32_t bytes) { m_imageBytes = bytes; }
    // position records read within range lines.
    void Update(int32_t position, int32_t range);
    // Ends the bar's line.
    void Finish();
    // A new run begins now (its throughput counts from here).
    void Restart() {
        Finish();
        m_highest = 0;
        m_start = std::chrono::steady_clock::now();
    }

private:
    bool m_quiet;
    bool m_terminal;
    uint32_t m_imageBytes = 0;
    int m_lastPercent = -1;
    int32_t m_highest = 0; // progress never goes back within one programming run
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

} // namespace tarvel
