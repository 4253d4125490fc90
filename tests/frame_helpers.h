#pragma once
// Reading encoded frames back in tests.

#include "core/protocol/frame_codec.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tarvel {

// The payload of one encoded frame (SOH ... EOT), CRC checked; empty when it does not check.
inline std::vector<uint8_t> FramePayload(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> body;
    for (size_t k = 1; k + 1 < frame.size(); ++k) {
        if (frame[k] == DLE)
            ++k;
        body.push_back(frame[k]);
    }
    if (body.size() < 3 || frame.front() != SOH || frame.back() != EOT)
        return {};
    uint16_t crc = Crc16(body.data(), static_cast<uint32_t>(body.size() - 2));
    if (crc != body[body.size() - 2] + 256u * body.back())
        return {};
    body.resize(body.size() - 2);
    return body;
}

// Splits a program payload (after its code) into records by their byte counts.
inline std::vector<std::vector<uint8_t>> ProgramRecords(const std::vector<uint8_t>& payload) {
    std::vector<std::vector<uint8_t>> records;
    size_t pos = 1;
    while (pos < payload.size()) {
        size_t length = 5u + payload[pos];
        records.emplace_back(payload.begin() + pos,
                             payload.begin() + std::min(payload.size(), pos + length));
        pos += length;
    }
    return records;
}

// An encoded answer frame for a payload.
inline std::vector<uint8_t> AnswerFrame(std::vector<uint8_t> payload) {
    uint16_t n = static_cast<uint16_t>(payload.size());
    payload.resize(n + 2);
    std::vector<uint8_t> out(2 * payload.size() + 2);
    uint16_t length = 0;
    EncodeFrameInto(payload.data(), n, out.data(), length);
    out.resize(length);
    return out;
}

} // namespace tarvel
