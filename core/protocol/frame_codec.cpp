/*
 * Wraps a payload in a frame with its CRC, and gathers received bytes back into a payload that
 * counts only once its CRC agrees. The decoder's state lives in the caller's variables, so a frame
 * may be split across blocks anywhere, even between DLE and the byte it escapes.
 */
#include "core/protocol/frame_codec.h"

namespace tarvel {

namespace {

bool NeedsEscape(uint8_t x) {
    return x == SOH || x == EOT || x == DLE;
}

} // namespace

void EncodeFrameInto(uint8_t* body, uint16_t n, uint8_t* out, uint16_t& outLength) {
    uint16_t crc = Crc16(body, n);
    body[n] = static_cast<uint8_t>(crc & 0xFF);
    body[n + 1] = static_cast<uint8_t>(crc >> 8);
    uint16_t pos = outLength;
    out[pos++] = SOH;
    for (uint32_t k = 0; k < static_cast<uint32_t>(n) + 2; ++k) {
        uint8_t x = body[k];
        if (NeedsEscape(x))
            out[pos++] = DLE;
        out[pos++] = x;
    }
    out[pos++] = EOT;
    outLength = pos;
}

void DecodeFrameBytes(FrameDecoderState s, const uint8_t* bytes, uint16_t count) {
    for (uint16_t k = 0; k < count; ++k) {
        if (s.frameComplete)
            return;
        if (s.length >= s.gatherLimit)
            s.length = 0;
        uint8_t b = bytes[k];
        // Tested before the switch, so an escaped SOH, EOT or DLE is stored as data and does not
        // act as a control byte.
        if (s.escape) {
            s.buffer[s.length++] = b;
            s.escape = false;
            continue;
        }
        switch (b) {
        case SOH:
            s.length = 0;
            break;
        case DLE:
            s.escape = true;
            break;
        case EOT: {
            uint16_t n = s.length;
            // The shortest body accepted is one payload byte and two CRC bytes.
            if (n >= 3) {
                uint16_t crc = Crc16(s.buffer, n - 2u);
                if (crc == s.buffer[n - 2] + 256u * s.buffer[n - 1])
                    s.frameComplete = true;
            }
            break;
        }
        default:
            s.buffer[s.length++] = b;
            break;
        }
    }
}

} // namespace tarvel
