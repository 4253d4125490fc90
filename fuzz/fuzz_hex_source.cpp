// Feeds the hex source arbitrary file contents: the record check, then for a file that passes
// it a whole programming run through the engine's
// own batching (every batch answered), then the flash image. Frames must stay encodable and
// the image range inside the window; a source that keeps no records (the image taken as the
// data comes, or laid on a second reading) gives the same range, CRC and digest.

#include "core/engine/loader_link.h"
#include "core/image/hex_source.h"
#include "core/protocol/frame_codec.h"
#include "tests/loader_link_access.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace tarvel;

namespace {

const std::string& ScratchPath() {
    static const std::string path = "/tmp/tarvel-fuzz-hex-" + std::to_string(getpid()) + ".hex";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(ScratchPath().c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    CLoaderLink link;
    if (!link.HexSource().LoadPath(ScratchPath())) {
        // Refused only as damaged, never for anything else; then nothing of it is readable.
        if (link.HexSource().Check().Ok() || link.HexSource().IsOpen())
            std::abort();
        return 0;
    }
    // The answer to every batch: code 3, so that the engine builds the next one itself.
    uint8_t answer[8] = {CMD_PROGRAM};
    uint8_t frame[16];
    uint16_t frameLength = 0;
    EncodeFrameInto(answer, 1, frame, frameLength);
    if (link.SendCommand(CMD_PROGRAM, 3, 500)) {
        for (int batch = 0; batch < 200000 && link.IsRequestPending(); ++batch) {
            CLoaderLinkProbe::Answer(link, Bytes(frame, frame + frameLength));
        }
    }
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    link.HexSource().BuildImage(start, length, crc);
    if (length > 0 &&
        (start < FLASH_IMAGE_BASE || uint64_t{start} + length > uint64_t{FLASH_IMAGE_END}))
        std::abort();
    CHexSource taken;
    taken.SetKeepRecords(false);
    if (!taken.LoadPath(ScratchPath()))
        std::abort();
    uint32_t takenStart = 0, takenLength = 0;
    uint16_t takenCrc = 0;
    taken.BuildImage(takenStart, takenLength, takenCrc);
    if (takenStart != start || takenLength != length || takenCrc != crc ||
        taken.Firmware()->ImageSha256() != link.HexSource().Firmware()->ImageSha256() ||
        taken.LineCount() != link.HexSource().LineCount())
        std::abort();
    return 0;
}
