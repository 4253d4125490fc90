/*
 * Numbers the three kinds of link from 0 as 32-bit values.
 */
#pragma once

#include <cstdint>

namespace tarvel {

enum LinkType : int32_t {
    LINK_USB = 0,
    LINK_SERIAL = 1,
    LINK_UDP = 2,
};

} // namespace tarvel
