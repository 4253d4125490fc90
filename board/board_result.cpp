#include "board/board_result.h"

#include "core/system/sha256.h"

#include <iterator>

namespace tarvel {

namespace {

constexpr const char* STATUS_NAMES[] = {"ok",    "verification-failed", "no-response",
                                        "error", "unrecorded",          "refused"};

} // namespace

const char* StatusName(BoardStatus status) {
    return STATUS_NAMES[static_cast<int>(status)];
}

std::vector<FirmwarePart> FilesOf(const CFirmware& firmware) {
    std::vector<FirmwarePart> files;
    for (const FirmwarePart& part : firmware.Parts())
        files.push_back(
            {part.path, part.format, part.start, part.length, part.crc, {}, {}, part.sha256});
    return files;
}

void TakeImage(BoardResult& result, const CFirmware& image, bool files) {
    result.haveImage = true;
    result.start = image.Start();
    result.length = image.Length();
    result.crc = image.Crc();
    result.imageSha256 = Sha256Text(image.ImageSha256());
    if (files)
        result.files = FilesOf(image);
}

bool StatusFromName(const std::string& name, BoardStatus& status) {
    for (int k = 0; k < static_cast<int>(std::size(STATUS_NAMES)); ++k)
        if (name == STATUS_NAMES[k]) {
            status = static_cast<BoardStatus>(k);
            return true;
        }
    return false;
}

} // namespace tarvel
