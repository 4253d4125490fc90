#include "board/board_result.h"

#include <iterator>

namespace tarvel {

namespace {

constexpr const char* STATUS_NAMES[] = {"ok", "verification-failed", "no-response", "error",
                                        "unrecorded"};

} // namespace

const char* StatusName(BoardStatus status) {
    return STATUS_NAMES[static_cast<int>(status)];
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
