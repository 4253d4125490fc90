#pragma once
// Told by the engine's worker how each request it was given ended: the device's answer, or its
// silence once the request's attempts were spent. Only requests of codes 1 to 4 end so (the run
// request expects no answer). A blocking caller waits for it (CRequestWaiter); a window turns
// it into a notice of its own. Called on the worker; must not wait for the receiver.

#include <cstdint>

namespace tarvel {

// The first bytes of an answer after its echoed code, as the engine hands them on: byte i in
// bits 8i..8i+7 (read them with ResponseByte).
constexpr unsigned RESPONSE_DATA_BYTES = 4;

inline uint8_t ResponseByte(intptr_t data, unsigned index) {
    return static_cast<uint8_t>(static_cast<uintptr_t>(data) >> (8 * index));
}

class CRequestListener {
public:
    virtual ~CRequestListener() = default;
    // The device answered with code (the code it echoed); data: its first bytes after the code.
    virtual void Answered(uint8_t code, intptr_t data) = 0;
    // The request of code went unanswered: its attempts were spent.
    virtual void Unanswered(uint8_t code) = 0;
};

} // namespace tarvel
