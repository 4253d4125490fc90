#pragma once
// --trace: every frame on the link as a line of text, written while the session runs.
//
//   ms since start, direction, request code and name, attempt, marks, then the frame's bytes as
//   they went over the link:
//       12.4 TX 0x01 version attempt 1/30: 01 10 01 21 10 10 04
//      213.0 TX 0x01 version attempt 2/30 retransmission: 01 10 01 21 10 10 04
//      213.6 RX 0x01 version: 01 10 01 10 01 10 02 ...
//    15012.0 -- 0x02 erase gave up after 3 attempts
//      220.1 RX bad-crc: 01 ...
//      220.1 RX noise dropped: 55 AA
//      220.1 RX foreign datagram dropped: from 127.0.0.2:6234, 12 bytes
//
// Lines are formatted into a fixed buffer and written with one call each; the file is flushed
// at every line when it is a terminal or standard error, otherwise when the trace closes. A
// write that fails (a full disk) is told once to the failure hook, and the writer writes no more:
// the session that owns it decides what a failed trace means for its run.

#include "core/transport/link_trace.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace tarvel {

class CTraceWriter final : public CLinkTrace {
public:
    CTraceWriter() = default;
    CTraceWriter(const CTraceWriter&) = delete;
    CTraceWriter& operator=(const CTraceWriter&) = delete;
    ~CTraceWriter() override { Close(); }

    // Opens FILE ("-": standard error) and writes a heading naming the target. False with the
    // system's reason in error.
    bool Open(const std::string& file, const std::string& target, std::string& error);
    // Tells what is left unfinished (bytes of no complete frame) and closes the file.
    void Close();
    // Called once, on the thread that wrote, when a write or the closing flush fails: what
    // failed ("the trace file 'x.txt'", "standard error") and the system's error number. Set
    // before Open.
    void OnFailure(std::function<void(const std::string& what, int error)> hook) {
        m_onFailure = std::move(hook);
    }
    // A write failed since Open (any thread).
    bool HasFailed() const { return m_failed.load(std::memory_order_acquire); }
    // "cannot write to the trace file 'x.txt': No space left on device"; "" when none failed.
    std::string FailureText() const;

    void Sent(uint8_t cmd, uint16_t attempt, uint16_t attempts, const uint8_t* frame,
              uint16_t length, bool written) override;
    void GaveUp(uint8_t cmd, uint16_t attempts) override;
    void Received(const uint8_t* bytes, uint16_t count) override;
    void FrameReceived(uint8_t code) override;
    void BadFrame() override;
    void Dropped(const uint8_t* bytes, uint16_t count) override;
    void Discarded(const Ipv4Endpoint& from, long length) override;

private:
    static constexpr size_t PENDING_SIZE = 4096;
    static constexpr size_t LINE_SIZE = 16 + 48 + 3 * PENDING_SIZE;

    // Starts a line with the time stamp; returns its length.
    int Stamp(char* line, const char* rest);
    // Appends the bytes as " 01 10 ...", then "(+lost more)" for bytes there was no room for.
    void AppendBytes(char* line, int& at, const uint8_t* bytes, size_t count, size_t lost = 0);
    void Write(const char* line, int length);
    void NoteFailure();
    // Writes the pending bytes before the last start-of-frame mark as noise; leaves the frame.
    void SplitNoise(size_t& frameStart);
    // Writes the pending bytes as one received frame after head (noise split off first).
    void WritePendingFrame(const char* head);

    FILE* m_file = nullptr;
    std::string m_what; // the file as a message names it
    std::atomic<bool> m_failed{false};
    int m_errno = 0; // written before m_failed is set
    std::function<void(const std::string&, int)> m_onFailure;
    bool m_ownFile = false;
    bool m_flushEachLine = false;
    std::chrono::steady_clock::time_point m_start;
    uint8_t m_pending[PENDING_SIZE];
    size_t m_pendingLength = 0;
    size_t m_pendingLost = 0; // bytes beyond the buffer, counted only
    char m_line[LINE_SIZE];
};

} // namespace tarvel
