#include "board/serial_counter.h"

#include "core/system/words.h"

#include <cerrno>
#include <cstdlib>

namespace tarvel {

std::vector<uint8_t> SerialNumberBytes(uint64_t number, int width) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width));
    for (int k = 0; k < width; ++k)
        bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(number >> (8 * k));
    return bytes;
}

bool ParseDecimal(const std::string& digits, uint64_t& value) {
    if (digits.empty() || digits.size() > 20 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(digits.c_str(), nullptr, 10);
    return errno == 0;
}

namespace {

// The counter's text: one decimal number, blanks and a line end around it allowed.
// A byte-order mark before it (UTF-8, or UTF-16 as PowerShell 5.1's '>' writes) is read past.
bool ParseCounter(const std::string& text, uint64_t& value) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return false;
    size_t last = text.find_last_not_of(" \t\r\n");
    return ParseDecimal(text.substr(first, last - first + 1), value);
}

} // namespace

namespace {

// The counter's next number: what the file holds, or start where it is absent and may be made.
bool NextNumber(const SerialCounter& counter, uint64_t& next, std::string& error) {
    std::string text;
    bool missing = false;
    if (!ReadCounterFile(counter.path, text, missing, error)) {
        if (!missing)
            return false;
        if (!counter.startGiven) {
            error = "the serial number file '" + counter.path +
                    "' does not exist: give --serial-number-start N to make it";
            return false;
        }
        next = counter.start;
    } else if (!ParseCounter(TextAsUtf8(text), next)) {
        error = "the serial number file '" + counter.path + "' does not hold one decimal number";
        return false;
    }
    if (counter.width < 8 && next >> (8 * counter.width) != 0) {
        error = "serial number " + std::to_string(next) + " does not fit in " +
                std::to_string(counter.width) + (counter.width == 1 ? " byte" : " bytes");
        return false;
    }
    if (next == UINT64_MAX) {
        error = "the serial number file '" + counter.path + "' is at the last number there is";
        return false;
    }
    return true;
}

// The counter as its real file.
bool Resolved(const SerialCounter& counter, SerialCounter& real, std::string& error) {
    real = counter;
    return ResolveCounterPath(counter.path, real.path, error);
}

} // namespace

std::string CounterFolderMissing(const std::string& path, const std::string& folder) {
    return "the serial number file '" + path + "' cannot be made: its folder '" + folder +
           "' does not exist";
}

std::string CounterHeldOpen(const std::string& path) {
    return "the serial number file '" + path +
           "' is open in another program that keeps others from changing it (a spreadsheet or "
           "an editor): close it there";
}

bool CheckSerialCounter(const SerialCounter& counter, std::string& error) {
    SerialCounter real;
    uint64_t next = 0;
    if (!Resolved(counter, real, error))
        return false;
    // Read under the counter's lock, as a number is taken: another run replacing the file never
    // shows it absent or half written.
    CCounterLock lock;
    return lock.Acquire(real.path + ".lock", real.path, SERIAL_COUNTER_LOCK_WAIT_MS, error) &&
           NextNumber(real, next, error);
}

std::vector<std::string> SerialCounterFiles(const SerialCounter& counter) {
    SerialCounter real;
    std::string error;
    if (!Resolved(counter, real, error))
        return {};
    return {real.path, real.path + ".lock"};
}

bool TakeSerialNumber(const SerialCounter& counter, uint64_t& number, std::string& error) {
    SerialCounter real;
    if (!Resolved(counter, real, error))
        return false;
    CCounterLock lock;
    if (!lock.Acquire(real.path + ".lock", real.path, SERIAL_COUNTER_LOCK_WAIT_MS, error))
        return false;
    uint64_t next = 0;
    if (!NextNumber(real, next, error) ||
        !ReplaceCounterFile(real.path, std::to_string(next + 1) + "\n", error))
        return false;
    number = next;
    return true;
}

} // namespace tarvel
