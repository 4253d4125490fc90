// The S-record reader on any text: it takes a file or refuses it with a reason, and what it
// takes is sound Intel HEX records whose image never reaches past the flash window's buffer.

#include "core/image/firmware_formats.h"

#include <cstdlib>
#include <cstring>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFirmwareBuilder builder;
    CSRecordReader reader(builder);
    const char* text = reinterpret_cast<const char*>(data);
    size_t at = 0;
    while (at < size) {
        const void* newline = std::memchr(text + at, '\n', size - at);
        size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - text) : size;
        if (!reader.Line(text + at, end - at)) {
            if (reader.Error().empty())
                std::abort(); // a refusal always says why
            return 0;
        }
        at = end + 1;
    }
    reader.Finish();
    FirmwarePtr firmware = builder.Finish("fuzz.srec", -1, HexCheck{}, FirmwareFormat::SRecord);
    // Every record the reader wrote sums to zero, as a hex file's must.
    size_t offset = 0;
    CFirmware::Record record{};
    while (firmware->NextRecord(offset, record)) {
        uint8_t sum = 0;
        for (uint16_t k = 0; k < record.length; ++k)
            sum = static_cast<uint8_t>(sum + record.bytes[k]);
        if (sum != 0 || record.length != 5u + record.bytes[0])
            std::abort();
    }
    if (uint64_t{firmware->Start()} + firmware->Length() > FLASH_IMAGE_END)
        std::abort();
    return 0;
}
