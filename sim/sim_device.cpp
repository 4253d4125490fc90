#include "sim/sim_device.h"

#include "core/engine/commands.h"
#include "core/protocol/device_protocol.h"

#include <algorithm>

namespace tarvel {

namespace {

constexpr uint32_t MAX_VERIFY_LENGTH = 0x01000000; // longer requests are cut to this

// The cast keeps a top byte of 0x80 or more out of an int's sign bit: 00 00 00 9D reads as
// 0x9D000000.
uint32_t ReadLittleEndian32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

CSimDevice::CSimDevice(const SimDeviceConfig& config)
    : m_config(config), m_flash(FLASH_IMAGE_SIZE, 0xFF) {}

void CSimDevice::Receive(const uint8_t* bytes, size_t count, CAnswerSink& sink) {
    for (size_t k = 0; k < count; ++k) {
        // One byte per call, so a finished frame is handled before the next byte can overwrite it
        // in the buffer.
        DecodeFrameBytes(
            {m_rxBuffer, m_rxLength, m_frameComplete, m_escape, REQUEST_BUFFER_SIZE - 1}, bytes + k,
            1);
        if (m_frameComplete) {
            m_frameComplete = false;
            uint16_t length = static_cast<uint16_t>(m_rxLength - 2);
            m_rxLength = 0;
            HandleRequest(m_rxBuffer, length, sink);
        }
    }
}

void CSimDevice::HandleRequest(const uint8_t* payload, uint16_t length, CAnswerSink& sink) {
    ++m_counters.frames;
    switch (payload[0]) {
    case CMD_GET_VERSION: {
        ++m_counters.versionRequests;
        uint8_t answer[] = {CMD_GET_VERSION, m_config.versionMajor, m_config.versionMinor};
        SendAnswer(answer, sizeof answer, 0, sink);
        break;
    }
    case CMD_ERASE: {
        ++m_counters.erases;
        std::fill(m_flash.begin(), m_flash.end(), 0xFF);
        m_bases = {};
        m_recordsSinceErase = 0;
        uint8_t answer[] = {CMD_ERASE};
        SendAnswer(answer, sizeof answer, m_config.eraseDelayMs, sink);
        break;
    }
    case CMD_PROGRAM: {
        ++m_counters.programFrames;
        Program(payload + 1, static_cast<uint16_t>(length - 1));
        uint8_t answer[] = {CMD_PROGRAM};
        SendAnswer(answer, sizeof answer, 0, sink);
        break;
    }
    case CMD_VERIFY: {
        if (length < VERIFY_PAYLOAD_LENGTH)
            break;
        ++m_counters.verifies;
        uint16_t crc = RangeCrc(ReadLittleEndian32(payload + 1), ReadLittleEndian32(payload + 5));
        if (m_config.weakFlash)
            crc =
                static_cast<uint16_t>(crc ^ ((0x5A01u + 0x0101u * ++m_weakReads) | 1u)); // never 0
        uint8_t answer[] = {CMD_VERIFY, static_cast<uint8_t>(crc & 0xFF),
                            static_cast<uint8_t>(crc >> 8)};
        SendAnswer(answer, sizeof answer, 0, sink);
        break;
    }
    case CMD_RUN_APP:
        ++m_counters.runApplication;
        break;
    default:
        break;
    }
}

void CSimDevice::Program(const uint8_t* records, uint16_t length) {
    uint16_t pos = 0;
    // A record takes 5 bytes besides its data, so r[0] = 16 makes 21.
    while (pos + 5u <= length) {
        const uint8_t* r = records + pos;
        uint16_t recordLength = static_cast<uint16_t>(5 + r[0]);
        if (pos + recordLength > length)
            break; // a cut record: the rest of the frame is not trusted
        pos = static_cast<uint16_t>(pos + recordLength);
        ++m_counters.records;
        // With loseRecordsAfter 10 and lossyErases 1, the 11th record after the first erase is the
        // first one lost, and a second erase ends the loss. Address records count too; a lost one
        // leaves the bases as they were.
        bool lossy = m_config.loseRecordsAfter != 0 &&
                     (m_config.lossyErases == 0 || m_counters.erases <= m_config.lossyErases);
        if (lossy && ++m_recordsSinceErase > m_config.loseRecordsAfter)
            continue;
        if (r[3] != RECORD_DATA) {
            m_bases.Take(r[3], r[4], r[5]);
            continue;
        }
        uint32_t address = m_bases.DataAddress(r[1], r[2]);
        if (address >= BOOT_FLASH_BASE)
            continue;
        // Each byte is checked by itself, so a record that straddles a window edge is laid in
        // part. The AND can clear bits but not set them: 0xF0 over 0x5A leaves 0x50.
        for (uint32_t k = 0; k < r[0]; ++k) {
            uint64_t a = uint64_t{address} + k;
            if (a >= FLASH_IMAGE_BASE && a < FLASH_IMAGE_END)
                m_flash[a - FLASH_IMAGE_BASE] &= r[4 + k];
        }
    }
}

uint16_t CSimDevice::RangeCrc(uint32_t start, uint32_t length) const {
    length = std::min(length, MAX_VERIFY_LENGTH);
    // 64-bit, because the end can pass 32 bits: 0xFFFFFFF0 + 0x20 is 0x100000010.
    uint64_t first = start;
    uint64_t end = first + length;
    if (first >= FLASH_IMAGE_BASE && end <= FLASH_IMAGE_END)
        return Crc16(m_flash.data() + (first - FLASH_IMAGE_BASE), length);
    // Partly or wholly outside the window: go byte by byte, 0xFF where no flash is modelled.
    std::vector<uint8_t> bytes(length, 0xFF);
    // From 0x9CFFFFFE for 4 bytes, two stay 0xFF and two come from the image; without overlap the
    // loop does not run.
    for (uint64_t a = std::max<uint64_t>(first, FLASH_IMAGE_BASE);
         a < std::min<uint64_t>(end, FLASH_IMAGE_END); ++a)
        bytes[a - first] = m_flash[a - FLASH_IMAGE_BASE];
    return Crc16(bytes.data(), length);
}

void CSimDevice::SendAnswer(const uint8_t* payload, uint16_t length, uint32_t delayMs,
                            CAnswerSink& sink) {
    // The payload must fit these 16 bytes; the answers above are one to three bytes long.
    uint8_t body[16];
    uint8_t frame[40];
    std::copy(payload, payload + length, body);
    uint16_t frameLength = 0;
    EncodeFrameInto(body, length, frame, frameLength);
    sink.Answer(frame, frameLength, delayMs);
}

} // namespace tarvel
