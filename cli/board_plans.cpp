#include "cli/board_plans.h"

#include "cli/output.h"
#include "core/image/hex_check.h"

#include <cstdio>

namespace tarvel {

std::atomic<bool> g_interrupted{false};

FirmwareRequest FirmwareRequestOf(const CliOptions& options) {
    FirmwareRequest request;
    request.files = options.files;
    if (request.files.empty() && !options.file.empty())
        request.files.push_back(options.file);
    request.baseGiven = options.baseGiven;
    request.base = options.base;
    request.format = options.format;
    request.binaryHint = "a raw binary needs --base ADDR";
    request.binaryFormatHint = "use --format binary";
    request.baseName = "--base";
    request.utf16Advice = UTF16_ADVICE;
    return request;
}

namespace {

BoardCommand BoardCommandOf(CliCommand command) {
    switch (command) {
    case CliCommand::Version:
        return BoardCommand::Version;
    case CliCommand::Erase:
        return BoardCommand::Erase;
    case CliCommand::Program:
        return BoardCommand::Program;
    case CliCommand::Verify:
        return BoardCommand::Verify;
    case CliCommand::Run:
        return BoardCommand::Run;
    default: // flash, and each board of a station as flash does
        return BoardCommand::Flash;
    }
}

SerialPlan SerialPlanOf(const CliOptions& options) {
    return {
        {options.serialFile, options.serialStartGiven, options.serialStart, options.serialWidth},
        options.serialAddress};
}

} // namespace

HintWords CliHintWords() {
    return {"'tarvel-flash list' shows what is attached", "--baud"};
}

BoardPlan PlanOf(const CliOptions& options) {
    BoardPlan plan;
    plan.command = BoardCommandOf(options.command);
    plan.rounds = options.rounds;
    plan.runAfter = options.runAfter;
    plan.serialGiven = options.serialGiven;
    plan.serial = SerialPlanOf(options);
    plan.trace = options.trace;
    plan.firmware = FirmwareRequestOf(options);
    plan.tellWarnings = !options.worker; // a parent has told them already
    plan.stop = &g_interrupted;
    plan.words = CliHintWords();
    return plan;
}

bool CheckSerialNumberOptions(const CliOptions& options, const CFirmware& firmware,
                              std::string& error) {
    return !options.serialGiven || CheckSerialPlan(SerialPlanOf(options), firmware, error);
}

void TellFirmwareFaults(const FirmwareRequest& request, const FirmwareImage& image) {
    const HexCheck& check = image.hexFaults;
    const char* file = image.faultyFile.c_str();
    char what[160];
    for (int k = 0; k < check.Kept(); ++k)
        std::fprintf(stderr, "%s:%u: %s\n", file, check.faults[k].line,
                     DescribeHexFault(check.faults[k], what, sizeof what));
    if (check.faultCount > static_cast<uint32_t>(check.Kept()))
        std::fprintf(stderr, "%s: %u more faulty lines\n", file,
                     check.faultCount - static_cast<uint32_t>(check.Kept()));
    if (request.baseGiven && request.format == FirmwareFormat::Unknown)
        std::fprintf(stderr,
                     "tarvel-flash: '%s' was read as Intel HEX; if it is a raw binary, use "
                     "--format binary\n",
                     file);
}

bool LoadFirmwareForRun(const FirmwareRequest& request, FirmwareImage& image, std::string& error) {
    if (LoadFirmware(request, image, error))
        return true;
    if (image.faultsListed)
        TellFirmwareFaults(request, image);
    return false;
}

void CCliBoardEvents::FirmwareFaults(const FirmwareRequest& request, const FirmwareImage& image) {
    TellFirmwareFaults(request, image);
}

void CCliBoardEvents::TraceFailed(const std::string& what, int error) {
    NoteOutputFailure(what, error);
}

std::string CCliBoardEvents::Halted() {
    return OutputFailed() ? OutputFailureText() : "";
}

} // namespace tarvel
