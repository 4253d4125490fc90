#pragma once
// What one target's session came to: its status (and the names JSON and the station's
// commands give it), the exit code it stands for, and the figures of the run.

#include "core/image/firmware.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

enum ExitCode { EXIT_OK = 0, EXIT_DEVICE_FAILED = 1, EXIT_USAGE = 2 };

// Unrecorded: the board's session ended well, but its record could not be kept (records were
// asked for): it is never "ok".
// Refused: a run refused before its board was touched (a bad option, a missing file): its line
// is told, never kept, and names no board flashed.
enum class BoardStatus { Ok, VerificationFailed, NoResponse, Error, Unrecorded, Refused };
// "ok", "verification-failed", "no-response", "error", "unrecorded", "refused".
const char* StatusName(BoardStatus status);
bool StatusFromName(const std::string& name, BoardStatus& status);

struct BoardResult;
// The image a board is given: its range, CRC and SHA-256 (and, with files, the firmware's files
// and their own ranges) into result. The one place these figures are filled.
void TakeImage(BoardResult& result, const CFirmware& image, bool files = true);
// The files of a firmware with their ranges, for a result.
std::vector<FirmwarePart> FilesOf(const CFirmware& firmware);

struct BoardResult {
    std::string target; // canonical name
    BoardStatus status = BoardStatus::Error;
    int exitCode = EXIT_USAGE;
    std::string version; // "M.N" once the bootloader answered
    bool haveImage = false;
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    uint32_t bytes = 0; // programmed (the image range), 0 when nothing was programmed
    double seconds = 0; // the whole session
    double programSeconds = 0;
    uint32_t retransmissions = 0;
    // flash: one outcome a round ran, in order: "verified", "verification-failed",
    // "stray-data", "no-answer".
    std::vector<std::string> rounds;
    long peakKib = 0; // the worker process's peak resident memory, where a parent measured it
    std::vector<std::string> log; // the system's log lines
    std::string error;            // why a session ended in an error
    // The firmware files and each one's own range (spans left out); none before a file loads.
    std::vector<FirmwarePart> files;
    bool serialGiven = false; // this board's serial number, spent whatever the outcome
    uint64_t serialNumber = 0;
    // When the session began and ended (UTC); the image's SHA-256 with its range and CRC.
    std::chrono::system_clock::time_point startedAt{}, endedAt{};
    std::string imageSha256;
    // USB: the device the target opened, its node and serial number ("" for other links).
    std::string devicePath, deviceSerialNumber;
};

} // namespace tarvel
