// tarvel-flash: the command-line flasher.

#include "cli/flash_session.h"
#include "cli/options.h"
#include "image/hex_source.h"
#include "platform/file_chooser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr const char* PROGRAM_VERSION = "tarvel-flash 1.1 (1.0.0.1)";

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
    CFixedPathChooser chooser(options.file);
    source.SetFileChooser(&chooser);
    if (!source.LoadFile()) {
        if (!source.Check().Ok()) {
            PrintHexFaults(options.file, source.Check());
            return EXIT_USAGE;
        }
        std::fprintf(stderr, "tarvel-flash: cannot open '%s': %s\n", options.file.c_str(),
                     std::strerror(errno ? errno : EACCES));
        return EXIT_USAGE;
    }
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    source.BuildImage(start, length, crc);
    std::printf("start: 0x%08X\n", start);
    std::printf("length: 0x%08X\n", length);
    std::printf("crc: 0x%04X\n", crc);
    std::printf("lines: %d\n", source.LineCount());
    std::printf("records: %d\n", source.RecordsRead());
    if (length == 0)
        std::printf("note: no data inside the flash window 0x%08X..0x%08X\n", FLASH_IMAGE_BASE,
                    FLASH_IMAGE_END - 1);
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

} // namespace

int main(int argc, char** argv) {
    CliOptions options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "tarvel-flash: %s (see tarvel-flash --help)\n", error.c_str());
        return EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(UsageText(), stdout);
        return EXIT_OK;
    }
    if (options.showVersion) {
        std::puts(PROGRAM_VERSION);
        return EXIT_OK;
    }
    if (options.command == CliCommand::Info)
        return RunInfo(options);
    return RunDeviceCommand(options);
}
