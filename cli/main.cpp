// tarvel-flash: the command-line flasher.

#include "cli/device_list.h"
#include "cli/flash_session.h"
#include "cli/gang.h"
#include "cli/json_events.h"
#include "cli/options.h"
#include "image/hex_source.h"
#include "platform/file_chooser.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void PrintInfo(const CHexSource& source, uint32_t start, uint32_t length, uint16_t crc);
int WriteImage(const CliOptions& options);

// Prints the flash image's range and CRC, and the line and record counts.
int RunInfo(const CliOptions& options) {
    struct stat st {};
    if (::stat(options.file.c_str(), &st) != 0) {
        std::fprintf(stderr, "tarvel-flash: cannot open '%s': %s\n", options.file.c_str(),
                     std::strerror(errno));
        return EXIT_USAGE;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "tarvel-flash: cannot open '%s': not a regular file\n",
                     options.file.c_str());
        return EXIT_USAGE;
    }
    CHexSource source;
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    std::string error;
    // A file without data in the flash window is shown, with a note; only a damaged file or
    // one that does not open is refused.
    if (!LoadFirmware(source, options.file, start, length, crc, error) && !source.IsOpen()) {
        if (!error.empty())
            std::fprintf(stderr, "tarvel-flash: cannot open '%s': %s\n", options.file.c_str(),
                         std::strerror(errno ? errno : EACCES));
        return EXIT_USAGE;
    }
    if (options.json)
        WriteJsonLine({{"file", options.file},
                       {"start", start},
                       {"length", length},
                       {"crc", crc},
                       {"lines", source.LineCount()},
                       {"records", source.RecordsRead()}});
    else
        PrintInfo(source, start, length, crc);
    return WriteImage(options);
}

void PrintInfo(const CHexSource& source, uint32_t start, uint32_t length, uint16_t crc) {
    std::printf("start: 0x%08X\n", start);
    std::printf("length: 0x%08X\n", length);
    std::printf("crc: 0x%04X\n", crc);
    std::printf("lines: %d\n", source.LineCount());
    std::printf("records: %d\n", source.RecordsRead());
    if (length == 0)
        std::printf("note: no data inside the flash window 0x%08X..0x%08X\n", FLASH_IMAGE_BASE,
                    FLASH_IMAGE_END - 1);
}

// info --write-image: the flash window as the file fills it.
int WriteImage(const CliOptions& options) {
    if (!options.imageOut.empty()) {
        FILE* out = std::fopen(options.imageOut.c_str(), "wb");
        bool written =
            out && std::fwrite(g_flashImage, 1, FLASH_IMAGE_SIZE, out) == FLASH_IMAGE_SIZE;
        if (out && std::fclose(out) != 0)
            written = false;
        if (!written) {
            std::fprintf(stderr, "tarvel-flash: cannot write '%s': %s\n", options.imageOut.c_str(),
                         std::strerror(errno));
            return EXIT_USAGE;
        }
    }
    return EXIT_OK;
}

// list: what is attached, through hidapi's enumeration and udev; opens nothing.
int RunList(const CliOptions& options) {
    uint16_t vendorId = DEFAULT_VENDOR_ID, productId = DEFAULT_PRODUCT_ID;
    for (const CliTarget& target : options.targets)
        if (target.linkType == LINK_USB && target.usbPath.empty()) {
            vendorId = static_cast<uint16_t>(target.vendorId);
            productId = static_cast<uint16_t>(target.productId);
            break;
        }
    DeviceListing listing;
    CollectDevices(HidapiBackend(), UdevCatalog(), options.listAll, vendorId, productId, listing);
    if (options.json)
        WriteJsonLine(DevicesJson(listing));
    else
        PrintDevices(listing, stdout);
    return EXIT_OK;
}

std::string SelfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    path[n] = '\0';
    return path;
}

void OnSignal(int) {
    g_interrupted.store(true);
}

// One target: the session in this process, told as log lines or as JSON Lines.
int RunOneTarget(const CliOptions& options) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (!options.json)
        return RunDeviceCommand(options);
    const CliTarget& target = options.targets.front();
    CJsonReporter reporter(target.Name());
    TargetResult result = RunTargetSession(options, target, reporter);
    reporter.Flush();
    WriteJsonLine(ResultEvent(result));
    bool ok = result.status == TargetStatus::Ok && result.exitCode == EXIT_OK;
    WriteJsonLine(SummaryEvent(1, ok ? 1 : 0, ok ? 0 : 1, result.seconds));
    return result.exitCode;
}

} // namespace

int main(int argc, char** argv) {
    CliOptions options;
    std::string error;
    switch (ParseCommandLine(argc, argv, options, error)) {
    case ParseOutcome::Exit0:
        return EXIT_OK;
    case ParseOutcome::Usage:
        std::fprintf(stderr, "tarvel-flash: %s (see tarvel-flash --help)\n", error.c_str());
        return EXIT_USAGE;
    case ParseOutcome::Run:
        break;
    }
    if (options.command == CliCommand::Info)
        return RunInfo(options);
    if (options.command == CliCommand::List)
        return RunList(options);
    if (options.targets.size() == 1)
        return RunOneTarget(options);
    std::string self = SelfPath();
    if (self.empty()) {
        std::fprintf(stderr, "tarvel-flash: cannot find its own program to run workers\n");
        return EXIT_USAGE;
    }
    return RunGang(options, self);
}
