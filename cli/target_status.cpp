#include "cli/target_status.h"

#include <iterator>

namespace tarvel {

namespace {

constexpr const char* STATUS_NAMES[] = {"ok", "verification-failed", "no-response", "error",
                                        "unrecorded"};

} // namespace

const char* StatusName(TargetStatus status) {
    return STATUS_NAMES[static_cast<int>(status)];
}

bool StatusFromName(const std::string& name, TargetStatus& status) {
    for (int k = 0; k < static_cast<int>(std::size(STATUS_NAMES)); ++k)
        if (name == STATUS_NAMES[k]) {
            status = static_cast<TargetStatus>(k);
            return true;
        }
    return false;
}

} // namespace tarvel
