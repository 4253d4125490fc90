/*
 * Turns record counts into a throttled progress display on stderr. Update clamps the position,
 * derives percent and speed from it, then redraws the bar or prints a line. Finish ends a drawn
 * bar's line and forgets the last percent, so the next Update shows again.
 */
#include "cli/progress.h"

#include "cli/console.h"
#include "cli/terminal.h"

#include <cstdio>

namespace tarvel {

CProgressDisplay::CProgressDisplay(bool quiet)
    : m_quiet(quiet), m_terminal(IsTerminal(stderr)), m_start(std::chrono::steady_clock::now()),
      m_lastDraw(m_start) {}

void CProgressDisplay::Update(int32_t position, int32_t range) {
    if (m_quiet || range <= 0)
        return;
    if (position > range)
        position = range;
    // A request issued again reads the file from its start: what was shown stands.
    if (position < m_highest)
        position = m_highest;
    m_highest = position;
    // The 64-bit product keeps 100 * position from overflowing int32_t above about 21 million
    // records.
    int percent = static_cast<int>(100LL * position / range);
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - m_start).count();
    // Bytes done are estimated from the record share: 50 of 200 records of a 4096-byte image count
    // as 1024 bytes.
    double kbPerSecond =
        seconds > 0 ? (static_cast<double>(m_imageBytes) * position / range) / 1024.0 / seconds : 0;
    if (m_terminal) {
        if (percent == m_lastPercent && now - m_lastDraw < std::chrono::milliseconds(200))
            return;
        constexpr int WIDTH = 30;
        char bar[WIDTH + 1];
        int filled = percent * WIDTH / 100;
        for (int k = 0; k < WIDTH; ++k)
            bar[k] = k < filled ? '#' : '.';
        bar[WIDTH] = '\0';
        char line[160];
        std::snprintf(line, sizeof line, "[%s] %3d%%  %d/%d records  %.1f KB/s ", bar, percent,
                      position, range, kbPerSecond);
        size_t columns = TerminalColumns(stderr);
        // One column stays free so the line cannot wrap, which would defeat the return to its
        // start.
        std::fprintf(stderr, "\r%s\x1b[K", FitWidth(line, columns > 1 ? columns - 1 : 1).c_str());
        std::fflush(stderr);
        m_drawn = true;
        m_lastDraw = now;
    } else if (percent / 10 != m_lastPercent / 10 || m_lastPercent < 0) {
        // Printed on the first call and when the tens digit moves, as from 9% to 10%.
        std::fprintf(stderr, "progress: %d%% (%d/%d records, %.1f KB/s)\n", percent, position,
                     range, kbPerSecond);
    }
    m_lastPercent = percent;
}

void CProgressDisplay::Finish() {
    if (m_drawn) {
        std::fputc('\n', stderr);
        m_drawn = false;
    }
    m_lastPercent = -1;
}

} // namespace tarvel
