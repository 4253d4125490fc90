#pragma once
// Command codes, request sizes and the engine's notifications.

#include "core/image/hex_source.h"
#include "core/protocol/device_protocol.h"
#include "core/protocol/frame_codec.h"
#include "core/system/notify_window.h"

#include <cstdint>

namespace tarvel {

constexpr uint16_t RECORD_SCRATCH_SIZE = RECORD_BYTES_MAX; // one record line's bytes
constexpr int RECORDS_PER_FRAME = 11;
constexpr uint16_t VERIFY_PAYLOAD_LENGTH = 11;
constexpr uint16_t RUN_APP_ATTEMPTS = 1;
constexpr uint16_t RUN_APP_INTERVAL_MS = 10;

// Posted by the worker. wParam: the code the device echoed. lParam: a copy of the first
// RESPONSE_DATA_BYTES bytes of the answer after that code, byte i in bits 8i..8i+7; read them
// with ResponseByte.
constexpr uint32_t WM_LINK_RESPONSE = USER_MESSAGE_BASE + 1;
// Posted by the worker. wParam: the code of the unanswered request; lParam 0.
constexpr uint32_t WM_LINK_NO_RESPONSE = USER_MESSAGE_BASE + 2;

constexpr unsigned RESPONSE_DATA_BYTES = 4;

inline uint8_t ResponseByte(intptr_t lParam, unsigned index) {
    return static_cast<uint8_t>(static_cast<uintptr_t>(lParam) >> (8 * index));
}

} // namespace tarvel
