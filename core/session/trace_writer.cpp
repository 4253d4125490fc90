/*
 * Writes a session's link traffic as time-stamped text lines. Received bytes are only collected as
 * they come in; their line appears when the link reports a good or bad frame, or at Close for what
 * is left over. Sent frames and the other events are written at once. The lines are built in one
 * shared buffer without a lock, so event calls must not overlap. The first failed write of a line
 * is stored, told to the hook and silences the trace until the next Open.
 */
#include "core/session/trace_writer.h"

#include "core/system/system_paths.h"

#include "core/protocol/device_protocol.h"
#include "core/protocol/frame_codec.h"

#include <cerrno>
#include <cstring>

namespace tarvel {

namespace {

const char* CommandText(uint8_t code) {
    switch (code) {
    case CMD_GET_VERSION:
        return "version";
    case CMD_ERASE:
        return "erase";
    case CMD_PROGRAM:
        return "program";
    case CMD_VERIFY:
        return "verify";
    case CMD_RUN_APP:
        return "run-app";
    default:
        return "unknown";
    }
}

// A tail made only of zeros or only of 0xFF is the filling of a fixed-size report.
bool IsPadding(const uint8_t* bytes, uint16_t count) {
    for (uint16_t k = 1; k < count; ++k)
        if (bytes[k] != bytes[0])
            return false;
    // Reads bytes[0] whatever the count, so count must be at least 1; Dropped tests that first.
    return bytes[0] == 0x00 || bytes[0] == 0xFF;
}

} // namespace

// An earlier trace is closed first, since that may still write a line and set the failure state,
// which is then reset for the new one.
bool CTraceWriter::Open(const std::string& file, const std::string& target, std::string& error) {
    Close();
    if (file == "-") {
        m_file = stderr;
        m_ownFile = false;
    } else {
        m_file = OpenFile(file, "w");
        if (!m_file) {
            error = "cannot write trace '" + file + "': " + std::strerror(errno);
            return false;
        }
        m_ownFile = true;
    }
    m_what = m_ownFile ? "the trace file '" + file + "'" : "standard error";
    m_failed.store(false);
    m_errno = 0;
    m_flushEachLine = !m_ownFile || StreamIsTerminal(m_file);
    m_start = std::chrono::steady_clock::now();
    m_pendingLength = 0;
    m_pendingLost = 0;
    // The heading does not go through Write, so a failure here is returned in error and the hook
    // is not called.
    int written = std::fprintf(m_file,
                               "# tarvel-flash trace of %s: ms since start, TX sent / RX received "
                               "/ -- no answer, request code and name, attempt, frame bytes as on "
                               "the link\n",
                               target.c_str());
    if (written < 0 || (m_flushEachLine && std::fflush(m_file) != 0)) {
        // Composed before fclose, which can change errno.
        error = "cannot write to " + m_what + ": " + std::strerror(errno);
        if (m_ownFile)
            std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    return true;
}

void CTraceWriter::Close() {
    if (!m_file)
        return;
    if (m_pendingLength > 0 || m_pendingLost > 0) {
        int at = Stamp(m_line, "RX incomplete frame, never ended:");
        AppendBytes(m_line, at, m_pending, m_pendingLength, m_pendingLost);
        Write(m_line, at);
        m_pendingLength = 0;
        m_pendingLost = 0;
    }
    // Cleared so that an old error number is not reported. The file is closed even if the flush
    // failed, while standard error stays open.
    errno = 0;
    bool ok = std::fflush(m_file) == 0 && !std::ferror(m_file);
    if (m_ownFile)
        ok = std::fclose(m_file) == 0 && ok;
    m_file = nullptr;
    if (!ok)
        NoteFailure();
}

// m_errno is set before the release store to m_failed, so a thread that sees HasFailed() true also
// sees the number. The test at the top keeps the hook to one call per Open.
void CTraceWriter::NoteFailure() {
    if (m_failed)
        return;
    m_errno = errno;
    m_failed.store(true, std::memory_order_release);
    if (m_onFailure)
        m_onFailure(m_what, m_errno);
}

std::string CTraceWriter::FailureText() const {
    if (!HasFailed())
        return "";
    return "cannot write to " + m_what + ": " +
           (m_errno ? std::strerror(m_errno) : "the write failed");
}

int CTraceWriter::Stamp(char* line, const char* rest) {
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
            .count();
    int n = std::snprintf(line, LINE_SIZE, "%10.1f %s", ms, rest);
    return n < 0 ? 0 : n;
}

void CTraceWriter::AppendBytes(char* line, int& at, const uint8_t* bytes, size_t count,
                               size_t lost) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Each byte takes three characters, and the bound keeps room for them and a terminator.
    for (size_t k = 0; k < count && static_cast<size_t>(at) + 4 < LINE_SIZE; ++k) {
        line[at++] = ' ';
        line[at++] = HEX[bytes[k] >> 4];
        line[at++] = HEX[bytes[k] & 0x0F];
    }
    if (lost > 0)
        at += std::snprintf(line + at, LINE_SIZE - static_cast<size_t>(at), " (+%zu more)", lost);
}

void CTraceWriter::Write(const char* line, int length) {
    if (!m_file || m_failed)
        return;
    // If the library sets no number, m_errno stays 0 and FailureText says "the write failed"
    // instead of naming an unrelated error.
    errno = 0;
    bool ok =
        std::fwrite(line, 1, static_cast<size_t>(length), m_file) == static_cast<size_t>(length) &&
        std::fputc('\n', m_file) != EOF;
    if (ok && m_flushEachLine)
        ok = std::fflush(m_file) == 0;
    if (!ok)
        NoteFailure();
}

void CTraceWriter::Sent(uint8_t cmd, uint16_t attempt, uint16_t attempts, const uint8_t* frame,
                        uint16_t length, bool written) {
    char head[96];
    std::snprintf(head, sizeof head, "TX 0x%02X %s attempt %u/%u%s%s:", cmd, CommandText(cmd),
                  attempt, attempts, attempt > 1 ? " retransmission" : "",
                  written ? "" : " write-failed");
    int at = Stamp(m_line, head);
    AppendBytes(m_line, at, frame, length);
    Write(m_line, at);
}

void CTraceWriter::GaveUp(uint8_t cmd, uint16_t attempts) {
    char head[96];
    if (cmd == CMD_RUN_APP)
        std::snprintf(head, sizeof head, "-- 0x%02X %s sent; the device answers nothing", cmd,
                      CommandText(cmd));
    else
        std::snprintf(head, sizeof head, "-- 0x%02X %s gave up after %u attempts", cmd,
                      CommandText(cmd), attempts);
    Write(m_line, Stamp(m_line, head));
}

// Nothing is written here. With 4000 bytes pending and 200 arriving, 96 are kept and 104 only
// counted; both counts go back to 0 once the frame is written.
void CTraceWriter::Received(const uint8_t* bytes, uint16_t count) {
    size_t room = PENDING_SIZE - m_pendingLength;
    size_t take = count < room ? count : room;
    std::memcpy(m_pending + m_pendingLength, bytes, take);
    m_pendingLength += take;
    m_pendingLost += count - take;
}

void CTraceWriter::SplitNoise(size_t& frameStart) {
    // The frame starts at the last start mark that is not escaped.
    frameStart = 0;
    bool escape = false;
    bool found = false;
    // DLE makes the byte after it plain data. In 55 AA 01 10 01 21 the 01 at index 2 starts the
    // frame and the one at index 4 does not, so 55 AA is written as noise. Without a start mark
    // frameStart stays 0 and the bytes all go into the frame's line.
    for (size_t k = 0; k < m_pendingLength; ++k) {
        if (escape) {
            escape = false;
            continue;
        }
        if (m_pending[k] == DLE)
            escape = true;
        else if (m_pending[k] == SOH) {
            frameStart = k;
            found = true;
        }
    }
    if (!found || frameStart == 0)
        return;
    int at = Stamp(m_line, "RX noise dropped:");
    AppendBytes(m_line, at, m_pending, frameStart);
    Write(m_line, at);
}

void CTraceWriter::FrameReceived(uint8_t code) {
    char head[64];
    std::snprintf(head, sizeof head, "RX 0x%02X %s:", code, CommandText(code));
    WritePendingFrame(head);
}

void CTraceWriter::BadFrame() {
    WritePendingFrame("RX bad-crc:");
}

void CTraceWriter::WritePendingFrame(const char* head) {
    size_t start = 0;
    // Must run before Stamp: it may format a noise line of its own in m_line, which is then reused
    // for the frame.
    SplitNoise(start);
    int at = Stamp(m_line, head);
    AppendBytes(m_line, at, m_pending + start, m_pendingLength - start, m_pendingLost);
    Write(m_line, at);
    m_pendingLength = 0;
    m_pendingLost = 0;
}

void CTraceWriter::Dropped(const uint8_t* bytes, uint16_t count) {
    if (count == 0 || IsPadding(bytes, count))
        return;
    int at = Stamp(m_line, "RX dropped after the frame:");
    AppendBytes(m_line, at, bytes, count);
    Write(m_line, at);
}

void CTraceWriter::Discarded(const Ipv4Endpoint& from, long length) {
    char address[16];
    char head[128];
    std::snprintf(head, sizeof head, "RX foreign datagram dropped: from %s:%u, %ld bytes",
                  FormatDottedQuad(from.address, address), from.port, length);
    Write(m_line, Stamp(m_line, head));
}

} // namespace tarvel
