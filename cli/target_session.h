#pragma once
// One target's session: connect, then run the command's operation through the engine's
// notifications as the window receives them. What happens is told to a reporter as it happens;
// what it came to is returned as a TargetResult. Only main turns it into an exit status.

#include "cli/options.h"
#include "cli/target_status.h"
#include "core/image/firmware_load.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

// Told what a session does, on the session's thread.
class CSessionReporter {
public:
    virtual ~CSessionReporter() = default;
    // One of the system's log lines.
    virtual void Log(const std::string& line) = 0;
    // What the session does now (PhaseName tells it); round: the flash round the phase belongs
    // to (1, 2, ...), 0 outside rounds.
    virtual void Phase(BoardPhase phase, int round) = 0;
    // Programming: records read within the file's line count.
    virtual void Progress(int32_t records, int32_t total) = 0;
    // A message for the user that is not one of the system's log lines.
    virtual void Note(const std::string& text) = 0;
    // Something the user should know of the file (no end-of-file record, lines skipped).
    virtual void Warning(const std::string& text) { Note("warning: " + text); }
    // The board was given this serial number: spent from now on, whatever ends the board.
    virtual void SerialNumber(uint64_t number) {
        Note("serial number " + std::to_string(number) + " for this board");
    }
    // The file's image range is this long.
    virtual void ImageLoaded(uint32_t bytes) { (void)bytes; }
};

// The files of a firmware with their ranges, for a result.
std::vector<FirmwarePart> FilesOf(const CFirmware& firmware);

// Where each board's serial number goes, and the counter it comes from, are fit for the run;
// false with the reason. Checked before any board is touched or any number spent.
bool CheckSerialNumberOptions(const CliOptions& options, const CFirmware& firmware,
                              std::string& error);

// The firmware files of options as a load asks for them.
FirmwareRequest FirmwareRequestOf(const CliOptions& options);

// LoadFirmware for tarvel-flash: a damaged hex file's faults are printed on stderr, "FILE:LINE:
// what is wrong" for each one kept, then how many more there are (faultsListed says so).
bool LoadFirmwareForRun(const FirmwareRequest& request, FirmwareImage& image, std::string& error);

// Set from a signal handler: sessions stop waiting and end in an error ("interrupted").
extern std::atomic<bool> g_interrupted;

// Runs options.command against target; reports through reporter.
TargetResult RunTargetSession(const CliOptions& options, const DeviceTarget& target,
                              CSessionReporter& reporter);

class CFlashSession;

// A station's slot: one target held for the whole run, and each board seated in it flashed as
// one run of the command does (options.command, rounds, --run, serial numbers), with the
// firmware the run read and checked once. One thread at a time; slots share nothing but the
// firmware.
class CSlotSession {
public:
    CSlotSession(const CliOptions& options, const DeviceTarget& target, FirmwarePtr firmware,
                 CSessionReporter& reporter);
    ~CSlotSession();
    CSlotSession(const CSlotSession&) = delete;
    CSlotSession& operator=(const CSlotSession&) = delete;
    // Takes this host's lock on the slot's device; false with the reason.
    bool Hold(std::string& error);
    // One look for a board: USB, a device the target picks is enumerated; serial and UDP, the
    // bootloader answers one version request within 250 ms. Sends nothing else, logs nothing.
    // blocked: why the slot cannot look at all (its port cannot be opened but is there, no
    // HID library), with what to do about it; "" otherwise.
    bool BoardPresent(std::string& blocked);
    // Flashes the board that is there now.
    TargetResult FlashBoard();
    // Serial and UDP: the CRC the board there now answers for the firmware's range (the last
    // board's), so that a board put in another's place is told from it. False when it did not
    // answer, or the slot cannot ask (USB, no firmware).
    bool BoardCrc(uint16_t& crc);

private:
    std::unique_ptr<CFlashSession> m_session;
};

} // namespace tarvel
