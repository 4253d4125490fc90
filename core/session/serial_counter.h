#pragma once
// Serial numbers for boards, taken from a counter file that holds one decimal number: the next
// to hand out. Taking a number locks the counter (a lock file beside it, FILE.lock, which stays),
// reads it, writes the next one to a temporary file beside it, flushes that to the disk and
// renames it over the counter, then unlocks. So two runs on one station never hand out the same
// number, and a crash at any moment leaves either the old counter or the new one: never a
// number that was handed out, never a torn file. A number is spent once it is taken, whatever
// then happens to the board. One backend file per system (serial_counter_posix.cpp,
// serial_counter_win32.cpp) for the lock and the atomic replacement.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

// How long a run waits for another run's hold on the counter.
constexpr int SERIAL_COUNTER_LOCK_WAIT_MS = 10000;

struct SerialCounter {
    std::string path;
    bool startGiven = false; // make the counter from start when it is absent
    uint64_t start = 0;
    int width = 4; // bytes each number is written in: numbers that do not fit are refused
};

// Whether numbers can be taken from the counter: it holds a number that fits, or is absent and
// is to be made from start. Checked before a run touches any board; false with the reason.
bool CheckSerialCounter(const SerialCounter& counter, std::string& error);

// Takes the next number. False with the reason in error (the counter unchanged then).
bool TakeSerialNumber(const SerialCounter& counter, uint64_t& number, std::string& error);

// One decimal number of up to 20 digits, nothing else, that fits 64 bits.
bool ParseDecimal(const std::string& text, uint64_t& value);

// number as width bytes, least significant first.
std::vector<uint8_t> SerialNumberBytes(uint64_t number, int width);

// The backend: an exclusive hold on a lock file, waited for at most waitMs.
class CCounterLock {
public:
    CCounterLock() = default;
    CCounterLock(const CCounterLock&) = delete;
    CCounterLock& operator=(const CCounterLock&) = delete;
    ~CCounterLock() { Release(); }
    bool Acquire(const std::string& path, int waitMs, std::string& error);
    void Release();

private:
    intptr_t m_handle = -1;
};

// The backend: the whole of path into text; false when it is absent (missing set) or unreadable.
bool ReadCounterFile(const std::string& path, std::string& text, bool& missing, std::string& error);
// The backend: text replaces path atomically and durably (temporary file, flush, rename).
bool ReplaceCounterFile(const std::string& path, const std::string& text, std::string& error);

} // namespace tarvel
