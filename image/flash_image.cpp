#include "image/hex_source.h"
#include "protocol/crc16.h"

#include <algorithm>
#include <cstring>

namespace tarvel {

uint8_t g_flashImage[FLASH_IMAGE_SIZE];

namespace {

// The state of one build: the two address bases and the range the data covers so far.
struct ImageLayer {
    AddressBases bases;
    uint32_t lowest = 0xFFFFFFFF;
    uint32_t highestEnd = 0;

    // Acts on one record of converted bytes: address records set the bases, data records are
    // laid into g_flashImage.
    void Take(const uint8_t* record, uint16_t converted) {
        if (record[3] == RECORD_DATA)
            LayData(record, converted);
        else
            bases.Take(record[3], record[4], record[5]);
    }

    // Only the part of a data record inside the image window is laid or counted; boot flash
    // data is ignored.
    void LayData(const uint8_t* record, uint16_t converted) {
        uint32_t address = bases.DataAddress(record[1], record[2]);
        if (address >= BOOT_FLASH_BASE)
            return;
        if (record[0] == 0) {
            // Lays nothing, yet marks its address for the range as any data record does.
            if (address >= FLASH_IMAGE_BASE && address < FLASH_IMAGE_END) {
                highestEnd = std::max(highestEnd, address);
                lowest = std::min(lowest, address);
            }
            return;
        }
        uint64_t first = std::max<uint64_t>(address, FLASH_IMAGE_BASE);
        uint64_t end = std::min<uint64_t>(uint64_t{address} + record[0], FLASH_IMAGE_END);
        if (first >= end)
            return;
        highestEnd = std::max(highestEnd, static_cast<uint32_t>(end));
        lowest = std::min(lowest, static_cast<uint32_t>(first));
        // Bytes that the line did not carry are not laid: they keep what the image holds.
        uint64_t convertedEnd = uint64_t{address} + (converted > 4 ? converted - 4u : 0u);
        uint64_t copyEnd = std::min(end, convertedEnd);
        if (copyEnd > first)
            std::memcpy(g_flashImage + (first - FLASH_IMAGE_BASE), record + 4 + (first - address),
                        copyEnd - first);
    }

    // start: the lowest address rounded down to 4; length: highest end + (highest end AND 3)
    // - start, never past the window. No data: start 0x9D000000, length 0.
    void Range(uint32_t& start, uint32_t& length) const {
        if (highestEnd == 0) {
            start = FLASH_IMAGE_BASE;
            length = 0;
            return;
        }
        start = lowest - (lowest & 3u);
        uint64_t rangeEnd =
            std::min<uint64_t>(uint64_t{highestEnd} + (highestEnd & 3u), FLASH_IMAGE_END);
        length = static_cast<uint32_t>(rangeEnd - start);
    }
};

} // namespace

uint16_t CHexSource::BuildImage(uint32_t& start, uint32_t& length, uint16_t& crc) {
    std::lock_guard lock(HexSourceMutex());
    start = 0;
    length = 0;
    crc = 0;
    if (!m_file.Rewind())
        return 0;
    std::memset(g_flashImage, 0xFF, sizeof g_flashImage);
    ImageLayer layer;
    uint8_t record[RECORD_BYTES_MAX];
    for (;;) {
        std::memset(record, 0, 6); // a short line reads as zeros where its header is missing
        uint16_t converted = NextRecord(record, RECORD_LINE_LIMIT);
        if (converted == 0)
            break;
        layer.Take(record, converted);
    }
    layer.Range(start, length);
    if (length > 0)
        crc = Crc16(g_flashImage + (start - FLASH_IMAGE_BASE), length);
    return crc;
}

} // namespace tarvel
