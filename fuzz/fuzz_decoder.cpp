// Feeds the frame decoder arbitrary sequences of blocks. Each block is a length byte followed
// by up to that many bytes. Every frame that completes must be CRC-valid and within the receive
// limits; the engine must take the same blocks (and dispatch what completes) without harm.

#include "core/engine/loader_link.h"
#include "core/protocol/frame_codec.h"
#include "tests/loader_link_access.h"

#include <cstdlib>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t buffer[RX_BUFFER_SIZE];
    uint16_t length = 0;
    bool complete = false;
    bool escape = false;
    CLoaderLink link;
    size_t at = 0;
    while (at < size) {
        size_t block = data[at++];
        if (block > size - at)
            block = size - at;
        DecodeFrameBytes({buffer, length, complete, escape}, data + at,
                         static_cast<uint16_t>(block));
        CLoaderLinkProbe::Receive(link, Bytes(data + at, data + at + block));
        at += block;
        if (complete) {
            if (length < 3 || length > RX_GATHER_LIMIT - 1)
                std::abort();
            if (Crc16(buffer, length - 2u) != buffer[length - 2] + 256u * buffer[length - 1])
                std::abort();
            complete = false;
        }
        CLoaderLinkProbe::PollReceive(
            link); // dispatches a complete frame; no link is open, so it reads nothing
    }
    return 0;
}
