#pragma once
// A board job: a plan (the command, its rounds, run after, each board's serial number, a trace)
// run on one device session, with the firmware the run read and checked once or read by the job
// itself. The job reports what happens through a board's events as it happens; what it came to is
// one BoardResult. No front end's options or output here: each front end turns its own into a plan
// and words the events.

#include "board/board_result.h"
#include "board/serial_counter.h"
#include "core/image/firmware_load.h"
#include "core/session/device_session.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

// What a job does with a board.
enum class BoardCommand { Version, Erase, Program, Verify, Flash, Run };
// Program, Verify and Flash send a firmware.
bool CommandNeedsFirmware(BoardCommand command);

// Each board's own serial number: taken from counter once the board has answered, written in
// counter.width bytes, least significant first, at address of the board's image.
struct SerialPlan {
    SerialCounter counter;
    uint32_t address = 0;
};

struct BoardPlan {
    BoardCommand command = BoardCommand::Flash;
    int rounds = DEFAULT_FLASH_ROUNDS; // Flash: at most this many erase-program-verify rounds
    bool runAfter = false;             // Flash: start the application after a verified flash
    bool serialGiven = false;
    SerialPlan serial;
    std::string trace; // every frame over the link into this file ("-": standard error)
    // The firmware's files, read by the job when it is given none; their first names the
    // firmware in messages.
    FirmwareRequest firmware;
    bool tellWarnings = true; // report the firmware's warnings (not when a caller did already)
    // The front end's words in hints: how its user lists what is attached, sets a rate.
    HintWords words;
    // Set by the caller (from any thread, a signal handler too): the job stops waiting and
    // ends in an error ("interrupted"). nullptr: never.
    const std::atomic<bool>* stop = nullptr;
};

// Told what a job does, on the job's thread.
class CBoardEvents {
public:
    virtual ~CBoardEvents() = default;
    // One of the system's log lines.
    virtual void Log(const std::string& line) = 0;
    // What the job does now (PhaseName tells it); round: the flash round the phase belongs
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
    // The firmware could not be read and its faults are listed in image (faultsListed): the
    // caller tells them as it tells faults; the job's error then is the one line for them.
    virtual void FirmwareFaults(const FirmwareRequest& request, const FirmwareImage& image) {
        (void)request;
        (void)image;
    }
    // The trace file could not be written (what, and the system's error number): the caller
    // stops the job (its stop flag) as any failure of its output does.
    virtual void TraceFailed(const std::string& what, int error) {
        (void)what;
        (void)error;
    }
    // Why the caller stopped the job, when it was not an interruption (its output failed);
    // "" otherwise. A job that ends while this is set ends in this error.
    virtual std::string Halted() { return {}; }
};

// Where each board's serial number goes, and the counter it comes from, are fit for firmware;
// false with the reason. Checked before any board is touched or any number spent.
bool CheckSerialPlan(const SerialPlan& serial, const CFirmware& firmware, std::string& error);

// Runs plan on target: one board, the link opened and closed for it.
BoardResult RunBoardJob(const BoardPlan& plan, const DeviceTarget& target, CBoardEvents& events);

class CBoardJob;

// A station's slot: one target held for the whole run, and each board seated in it flashed as
// one job of plan does, with the firmware the run read and checked once. One thread at a time;
// slots share nothing but the firmware.
class CSlotSession {
public:
    CSlotSession(const BoardPlan& plan, const DeviceTarget& target, FirmwarePtr firmware,
                 CBoardEvents& events);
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
    BoardResult FlashBoard();
    // Serial and UDP: the CRC the board there now answers for the firmware's range (the last
    // board's), so that a board put in another's place is told from it. False when it did not
    // answer, or the slot cannot ask (USB, no firmware).
    bool BoardCrc(uint16_t& crc);

private:
    std::unique_ptr<CBoardJob> m_job;
};

} // namespace tarvel
