#include "image/hex_source.h"
#include "link/frame_codec.h"

#include <algorithm>
#include <cstring>

uint8_t g_flashImage[FLASH_IMAGE_SIZE];

uint16_t CHexSource::BuildImage(uint32_t& start, uint32_t& length, uint16_t& crc) {
    std::lock_guard lock(HexSourceMutex());
    start = 0;
    length = 0;
    crc = 0;
    if (!m_file.Rewind())
        return 0;
    std::memset(g_flashImage, 0xFF, sizeof g_flashImage);

    uint32_t segmentBase = 0;
    uint32_t linearBase = 0;
    uint32_t lowest = 0xFFFFFFFF;
    uint32_t highestEnd = 0;
    uint8_t record[RECORD_BYTES_MAX];

    for (;;) {
        std::memset(record, 0, 6); // a short line reads as zeros where its header is missing
        uint16_t converted = NextRecord(record, RECORD_LINE_LIMIT);
        if (converted == 0)
            break;

        switch (record[3]) {
        case RECORD_DATA:
            break;
        case RECORD_EXTENDED_SEGMENT:
            segmentBase = SegmentBase(record[4], record[5]);
            linearBase = 0;
            continue;
        case RECORD_EXTENDED_LINEAR:
            linearBase = LinearBase(record[4], record[5]);
            segmentBase = 0;
            continue;
        default:
            segmentBase = 0;
            linearBase = 0;
            continue;
        }

        uint32_t address = DataAddress(static_cast<uint16_t>(record[1] * 256u + record[2]),
                                       linearBase, segmentBase);
        if (address >= BOOT_FLASH_BASE)
            continue;
        // Only the part of the record inside the image window is laid or counted.
        uint64_t first = std::max<uint64_t>(address, FLASH_IMAGE_BASE);
        uint64_t end = std::min<uint64_t>(uint64_t{address} + record[0], FLASH_IMAGE_END);
        if (first >= end)
            continue;
        if (end > highestEnd)
            highestEnd = static_cast<uint32_t>(end);
        if (first < lowest)
            lowest = static_cast<uint32_t>(first);
        // Bytes that the line did not carry are not laid: they keep what the image holds.
        uint64_t convertedEnd = uint64_t{address} + (converted > 4 ? converted - 4u : 0u);
        uint64_t copyEnd = std::min(end, convertedEnd);
        if (copyEnd > first)
            std::memcpy(g_flashImage + (first - FLASH_IMAGE_BASE), record + 4 + (first - address),
                        copyEnd - first);
    }

    if (highestEnd == 0) {
        start = FLASH_IMAGE_BASE;
        return 0;
    }
    start = lowest - (lowest & 3u);
    uint64_t rangeEnd =
        std::min<uint64_t>(uint64_t{highestEnd} + (highestEnd & 3u), FLASH_IMAGE_END);
    length = static_cast<uint32_t>(rangeEnd - start);
    crc = Crc16(g_flashImage + (start - FLASH_IMAGE_BASE), length);
    return crc;
}
