#pragma once
// The command line's options turned into a board job's plan, and what every reporter of
// tarvel-flash does alike: a damaged file's faults on standard error, a trace that cannot be
// written stopping the run as any output failure does.

#include "board/board_job.h"
#include "cli/options.h"

#include <atomic>
#include <string>

namespace tarvel {

// Set from a signal handler and by an output failure: jobs stop waiting and end in an error
// ("interrupted").
extern std::atomic<bool> g_interrupted;

// How tarvel-flash's user follows a hint: 'tarvel-flash list', --baud.
HintWords CliHintWords();

// What to do with a UTF-16 text file, as tarvel-flash and the window say it.
constexpr const char* UTF16_ADVICE =
    "which Notepad can write: save it as UTF-8 or ANSI (File, Save As, Encoding) and flash that";

// The firmware files of options as a load asks for them (in tarvel-flash's words).
FirmwareRequest FirmwareRequestOf(const CliOptions& options);
// What each board of a run of options is given: its command, rounds, --run, serial number
// and trace, stopped by g_interrupted.
BoardPlan PlanOf(const CliOptions& options);

// Where each board's serial number goes, and the counter it comes from, are fit for the run;
// false with the reason (true without --serial-number).
bool CheckSerialNumberOptions(const CliOptions& options, const CFirmware& firmware,
                              std::string& error);

// A damaged hex file's faults on standard error, "FILE:LINE: what is wrong" for each one kept,
// then how many more there are.
void TellFirmwareFaults(const FirmwareRequest& request, const FirmwareImage& image);
// LoadFirmware for tarvel-flash: the faults of a damaged file told as TellFirmwareFaults does.
bool LoadFirmwareForRun(const FirmwareRequest& request, FirmwareImage& image, std::string& error);

// A reporter of tarvel-flash: faults, trace failures and halts as the command line has them.
class CCliBoardEvents : public CBoardEvents {
public:
    void FirmwareFaults(const FirmwareRequest& request, const FirmwareImage& image) override;
    void TraceFailed(const std::string& what, int error) override;
    std::string Halted() override;
};

} // namespace tarvel
