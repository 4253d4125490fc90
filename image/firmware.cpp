#include "image/firmware.h"

#include "protocol/crc16.h"
#include "protocol/device_protocol.h"

#include <algorithm>
#include <cstring>

namespace tarvel {

namespace {

// The state of laying records into an image: the two address bases and the range the data
// covers so far.
struct ImageLayer {
    AddressBases bases;
    uint32_t lowest = 0xFFFFFFFF;
    uint32_t highestEnd = 0;

    // Acts on one record of converted bytes (at least 6 readable): address records set the
    // bases, data records are laid into flash.
    void Take(const uint8_t* record, uint16_t converted, uint8_t* flash) {
        if (record[3] == RECORD_DATA)
            LayData(record, converted, flash);
        else
            bases.Take(record[3], record[4], record[5]);
    }

    // Only the part of a data record inside the image window is laid or counted; boot flash
    // data is ignored.
    void LayData(const uint8_t* record, uint16_t converted, uint8_t* flash) {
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
            std::memcpy(flash + (first - FLASH_IMAGE_BASE), record + 4 + (first - address),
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

struct CFirmwareBuilder::Layer : ImageLayer {};

CFirmwareBuilder::CFirmwareBuilder() = default;
CFirmwareBuilder::~CFirmwareBuilder() = default;

void CFirmwareBuilder::AddRecord(const uint8_t* bytes, uint16_t length) {
    if (!m_firmware) {
        m_firmware.reset(new CFirmware);
        m_flash.reset(new uint8_t[FLASH_IMAGE_SIZE]);
        std::memset(m_flash.get(), 0xFF, FLASH_IMAGE_SIZE);
        m_layer = std::make_unique<Layer>();
        // A line of c characters (at least 12) keeps at most c / 2 + 1 bytes here.
        if (m_keepRecords && m_expectedText > 0 && m_expectedText < (uint64_t{1} << 32))
            m_firmware->m_records.reserve(
                static_cast<size_t>(m_expectedText / 2 + m_expectedText / 12 + 64));
    }
    if (m_keepRecords) {
        std::vector<uint8_t>& records = m_firmware->m_records;
        records.push_back(static_cast<uint8_t>(length));
        records.push_back(static_cast<uint8_t>(length >> 8));
        records.insert(records.end(), bytes, bytes + length);
    }
    ++m_firmware->m_recordCount;
    if (length >= 6) {
        m_layer->Take(bytes, length, m_flash.get());
    } else {
        uint8_t padded[6] = {};
        std::memcpy(padded, bytes, length);
        m_layer->Take(padded, length, m_flash.get());
    }
}

FirmwarePtr CFirmwareBuilder::Finish(std::string path, int32_t lineCount, const HexCheck& check) {
    std::unique_ptr<CFirmware> firmware = std::move(m_firmware);
    if (!firmware) {
        firmware.reset(new CFirmware);
        firmware->m_start = FLASH_IMAGE_BASE; // no data in the window
    } else {
        m_layer->Range(firmware->m_start, firmware->m_length);
        if (firmware->m_length > 0)
            firmware->m_crc =
                Crc16(m_flash.get() + (firmware->m_start - FLASH_IMAGE_BASE), firmware->m_length);
    }
    m_flash.reset();
    m_layer.reset();
    firmware->m_path = std::move(path);
    firmware->m_lineCount = lineCount;
    firmware->m_check = check;
    return FirmwarePtr(firmware.release());
}

bool CFirmware::NextRecord(size_t& offset, Record& record) const {
    if (offset + 2 > m_records.size())
        return false;
    uint16_t length = static_cast<uint16_t>(m_records[offset] | m_records[offset + 1] << 8);
    record = {m_records.data() + offset + 2, length};
    offset += 2u + length;
    return true;
}

void CFirmware::LayImage(uint8_t* flash) const {
    std::memset(flash, 0xFF, FLASH_IMAGE_SIZE);
    ImageLayer layer;
    size_t offset = 0;
    Record record{};
    while (NextRecord(offset, record)) {
        uint8_t padded[6] = {};
        if (record.length >= 6) {
            layer.Take(record.bytes, record.length, flash);
        } else {
            std::memcpy(padded, record.bytes, record.length);
            layer.Take(padded, record.length, flash);
        }
    }
}

} // namespace tarvel
