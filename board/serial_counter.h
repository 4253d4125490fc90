#pragma once
// Serial numbers for boards, taken from a counter file that holds one decimal number: the next
// to hand out. A counter named through a symbolic link is the file the link points to; a file
// with more than one name (a hard link) is refused, as replacing it would part its names. Taking
// a number locks the counter (a lock file beside it, FILE.lock, which stays, made with the
// counter's mode and group so that all who share the counter can take it), reads it, writes the
// next one to a temporary file of its own beside it (the counter's mode and owner kept), flushes
// that to the disk and renames it over the counter, then unlocks. So two runs on one station never
// hand out the same number, and a crash at any moment leaves either the old counter or the new one:
// never a number that was handed out, never a torn file. A number is spent once it is taken,
// whatever then happens to the board. One backend file per system (serial_counter_posix.cpp,
// serial_counter_win32.cpp) for the lock and the atomic replacement.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

// How long a run waits for another run's hold on the counter.
constexpr int SERIAL_COUNTER_LOCK_WAIT_MS = 10000;
// A counter file longer than this holds more than one number.
constexpr size_t COUNTER_TEXT_MOST = 4096;

struct SerialCounter {
    std::string path;
    bool startGiven = false; // make the counter from start when it is absent
    uint64_t start = 0;
    int width = 4; // bytes each number is written in: numbers that do not fit are refused
};

// Whether numbers can be taken from the counter: it holds a number that fits, or is absent and
// is to be made from start. Checked before a run touches any board; false with the reason.
bool CheckSerialCounter(const SerialCounter& counter, std::string& error);

// The files the counter is kept in (the counter's real file, its lock file): what no output may
// be. Empty when the counter cannot be resolved.
std::vector<std::string> SerialCounterFiles(const SerialCounter& counter);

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
    // Takes path, made with the mode and group of counter (the file it locks) when it is new.
    bool Acquire(const std::string& path, const std::string& counter, int waitMs,
                 std::string& error);
    void Release();

private:
    intptr_t m_handle = -1;
};

// The reasons the backends give: a counter to be made in a folder that is not there, and a
// counter another program holds open without letting others change it.
std::string CounterFolderMissing(const std::string& path, const std::string& folder);
std::string CounterHeldOpen(const std::string& path);

// The backend: the file path names, through any symbolic links, into real (path itself when it
// does not exist yet). False with the reason for a link to nothing, a file with more than one
// name, anything but a plain file, a file another program holds open, or a counter yet to be
// made whose folder is missing.
bool ResolveCounterPath(const std::string& path, std::string& real, std::string& error);
// The backend: the whole of path into text (at most COUNTER_TEXT_MOST + 1 bytes); false when it is
// absent (missing set) or unreadable.
bool ReadCounterFile(const std::string& path, std::string& text, bool& missing, std::string& error);
// The backend: text replaces path atomically and durably (a temporary file of a name no other
// file has, flush, rename), keeping path's mode and owner.
bool ReplaceCounterFile(const std::string& path, const std::string& text, std::string& error);

} // namespace tarvel
