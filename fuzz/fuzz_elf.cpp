// The ELF reader on any bytes: it reads only inside the file, takes a file or refuses it with a
// reason and an offset, and the image it lays stays inside the flash window.

#include "core/image/firmware_formats.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    DetectFormat(bytes.data(), bytes.size());
    CFirmwareBuilder builder;
    std::string error;
    if (!ReadElf(bytes.data(), bytes.size(), builder, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    FirmwarePtr firmware = builder.Finish("fuzz.elf", -1, HexCheck{}, FirmwareFormat::Elf);
    if (uint64_t{firmware->Start()} + firmware->Length() > FLASH_IMAGE_END)
        std::abort();
    return 0;
}
