#pragma once
// Command codes and request sizes.

#include "core/engine/request_listener.h"
#include "core/image/hex_source.h"
#include "core/protocol/device_protocol.h"
#include "core/protocol/frame_codec.h"

#include <cstdint>

namespace tarvel {

constexpr uint16_t RECORD_SCRATCH_SIZE = RECORD_BYTES_MAX; // one record line's bytes
constexpr int RECORDS_PER_FRAME = 11;
constexpr uint16_t VERIFY_PAYLOAD_LENGTH = 11;
constexpr uint16_t RUN_APP_ATTEMPTS = 1;
constexpr uint16_t RUN_APP_INTERVAL_MS = 10;

} // namespace tarvel
