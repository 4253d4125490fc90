#pragma once
// Bootloader frame format: SOH, the escaped body (payload, then CRC-16 low and high byte), EOT.
// Body bytes equal to SOH, EOT or DLE are sent as DLE followed by the byte.

#include "core/protocol/crc16.h"

#include <cstdint>

namespace tarvel {

constexpr uint8_t SOH = 0x01;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t DLE = 0x10;

constexpr uint16_t COMMAND_BUFFER_SIZE = 1000; // payload plus CRC, unescaped
constexpr uint16_t TX_FRAME_SIZE = 1000;       // one encoded frame, SOH to EOT
constexpr uint16_t RX_BUFFER_SIZE = 256;       // de-escaped body being received
constexpr uint16_t RX_GATHER_LIMIT = 253;      // a byte arriving at this many restarts the buffer
// Largest payload whose worst-case encoding (every body byte escaped) fits TX_FRAME_SIZE.
constexpr uint16_t MAX_ENCODABLE_PAYLOAD = (TX_FRAME_SIZE - 2) / 2 - 2; // 497

// Appends the CRC of body[0..n) at body[n], body[n+1] (low byte first) and writes the encoded
// frame at out[outLength...], advancing outLength. The caller guarantees room: body holds n + 2
// bytes and out has 2 * (n + 2) + 2 bytes free at outLength.
void EncodeFrameInto(uint8_t* body, uint16_t n, uint8_t* out, uint16_t& outLength);

// Receive-side state of one decoder: the engine and the simulated device each keep it in their
// own members.
struct FrameDecoderState {
    uint8_t* buffer; // gatherLimit + 1 bytes at least
    uint16_t& length;
    bool& frameComplete;
    bool& escape;
    // A byte arriving with this many gathered restarts the buffer. The engine's answers use
    // RX_GATHER_LIMIT; a device taking requests needs room for the longest request body.
    uint16_t gatherLimit = RX_GATHER_LIMIT;
};

// Feeds one block of received bytes. Stops taking bytes once a frame is complete (the rest of
// the block is dropped); the payload is then buffer[0 .. length-3].
void DecodeFrameBytes(FrameDecoderState state, const uint8_t* bytes, uint16_t count);

} // namespace tarvel
