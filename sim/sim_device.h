#pragma once
// The simulated device: a bootloader that speaks the frame protocol and keeps a model of the
// program flash window 0x9D000000..0x9D4FFFFF.
//
// Programming lays each data record at (offset + linear base + segment base) with bit 31 set,
// ignores the boot flash (0x9FC00000 and up) and anything outside the window, and writes as
// flash does: a programmed bit can only go from 1 to 0 until the next erase.

#include "core/protocol/device_protocol.h"
#include "core/protocol/frame_codec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvel {

struct SimDeviceConfig {
    uint8_t versionMajor = 1;
    uint8_t versionMinor = 2;
    uint32_t eraseDelayMs = 0; // the erase answer is held this long
    // A flash that loses data: records after this many (counted since the last erase) are
    // acknowledged but not laid. 0: none is lost.
    uint32_t loseRecordsAfter = 0;
    // The loss happens only after the first this many erases (a flash that recovers once it is
    // erased again). 0: after every erase.
    uint32_t lossyErases = 0;
    // A flash with a weak cell: each read of it (a verify) gives other bytes, so the CRC answered
    // is another each time and never the image's.
    bool weakFlash = false;
};

struct SimCounters {
    uint32_t frames = 0; // CRC-valid requests
    uint32_t versionRequests = 0;
    uint32_t erases = 0;
    uint32_t programFrames = 0;
    uint32_t records = 0;
    uint32_t verifies = 0;
    uint32_t runApplication = 0;
};

class CSimDevice {
public:
    // Answers are encoded into out; the device calls the sink once per answer frame.
    class CAnswerSink {
    public:
        virtual ~CAnswerSink() = default;
        virtual void Answer(const uint8_t* frame, size_t length, uint32_t delayMs) = 0;
    };

    explicit CSimDevice(const SimDeviceConfig& config = {});

    // Takes received bytes (any split); answers every complete request through sink.
    void Receive(const uint8_t* bytes, size_t count, CAnswerSink& sink);

    const std::vector<uint8_t>& Flash() const { return m_flash; }
    const SimCounters& Counters() const { return m_counters; }
    // CRC-16 of the flash over [start, start + length); bytes outside the window read as 0xFF.
    uint16_t RangeCrc(uint32_t start, uint32_t length) const;

private:
    void HandleRequest(const uint8_t* payload, uint16_t length, CAnswerSink& sink);
    void Program(const uint8_t* records, uint16_t length);
    void SendAnswer(const uint8_t* payload, uint16_t length, uint32_t delayMs, CAnswerSink& sink);

    SimDeviceConfig m_config;
    std::vector<uint8_t> m_flash;
    SimCounters m_counters;
    uint32_t m_recordsSinceErase = 0;
    uint16_t m_weakReads = 0; // reads of a weak flash so far
    AddressBases m_bases;
    // The longest request body (payload and CRC) the engine can send, with room to spare.
    static constexpr uint16_t REQUEST_BUFFER_SIZE = COMMAND_BUFFER_SIZE;
    uint8_t m_rxBuffer[REQUEST_BUFFER_SIZE] = {};
    uint16_t m_rxLength = 0;
    bool m_frameComplete = false;
    bool m_escape = false;
};

} // namespace tarvel
