#pragma once
// A witness of the traffic on a link: every frame written, every byte the engine's decoder took,
// and what was thrown away. The engine and the UDP link call it on the worker's thread; it is
// set only while no worker runs. A trace must return quickly: it runs inside the worker's turn.

#include "core/transport/ipv4.h"

#include <cstdint>

namespace tarvel {

class CLinkTrace {
public:
    virtual ~CLinkTrace() = default;
    // A request frame as written to the link, SOH to EOT: transmission attempt of attempts
    // (attempt > 1 is a retransmission). written is false when the link refused the write.
    virtual void Sent(uint8_t cmd, uint16_t attempt, uint16_t attempts, const uint8_t* frame,
                      uint16_t length, bool written) = 0;
    // The request's attempts are spent and no answer came.
    virtual void GaveUp(uint8_t cmd, uint16_t attempts) = 0;
    // Bytes the decoder took, in order; a frame may come in several pieces.
    virtual void Received(const uint8_t* bytes, uint16_t count) = 0;
    // The bytes received so far end in a frame that passed its CRC; code is its first byte.
    virtual void FrameReceived(uint8_t code) = 0;
    // The bytes received so far end in an end mark without a valid frame (CRC or length).
    virtual void BadFrame() = 0;
    // Bytes of a read left over after a complete frame; the decoder never looks at them.
    virtual void Dropped(const uint8_t* bytes, uint16_t count) = 0;
    // A datagram from another address than the device's, or too long to take; discarded.
    virtual void Discarded(const Ipv4Endpoint& from, long length) = 0;
};

} // namespace tarvel
