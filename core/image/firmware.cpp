#include "core/image/firmware.h"

#include "core/image/firmware_formats.h"

#include "core/protocol/crc16.h"
#include "core/protocol/device_protocol.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace tarvel {

namespace {

// Which bytes of the window records have written, to tell a byte written again with another
// value from one written again alike. Files in address order never look back into it.
struct RewriteWatch {
    static constexpr size_t WORDS = FLASH_IMAGE_SIZE / 64;
    struct Free {
        void operator()(uint64_t* p) const { std::free(p); }
    };
    // A bit a byte; calloc's zeros cost nothing where the system hands out zeroed pages, and
    // the pages of bytes no record writes are never touched.
    std::unique_ptr<uint64_t[], Free> written;
    size_t writtenEnd = 0; // one past the highest index written
    // The bytes the last record laid changed, as indexes (end exclusive); first == end: none.
    size_t changedFirst = 0, changedEnd = 0;

    bool Written(size_t i) const { return (written[i >> 6] >> (i & 63)) & 1u; }

    void Mark(size_t first, size_t end) { // first < end
        const size_t w0 = first >> 6, w1 = (end - 1) >> 6;
        const uint64_t head = ~uint64_t{0} << (first & 63);
        const uint64_t tail = ~uint64_t{0} >> (63 - ((end - 1) & 63));
        if (w0 == w1) {
            written[w0] |= head & tail;
            return;
        }
        written[w0] |= head;
        for (size_t w = w0 + 1; w < w1; ++w)
            written[w] = ~uint64_t{0};
        written[w1] |= tail;
    }

    // Sets every byte of flash from first to end (indexes) that no record wrote to 0xFF, the
    // value of erased flash: the image needs no filling before records are laid.
    void FillUnwritten(uint8_t* flash, size_t first, size_t end) const {
        for (size_t i = first; i < end;) {
            const size_t w = i >> 6, wordEnd = std::min(end, (w + 1) << 6);
            const uint64_t bits = written[w];
            if (bits == ~uint64_t{0}) {
                i = wordEnd;
                continue;
            }
            if (bits == 0) {
                std::memset(flash + i, 0xFF, wordEnd - i);
                i = wordEnd;
                continue;
            }
            for (; i < wordEnd; ++i)
                if (!((bits >> (i & 63)) & 1u))
                    flash[i] = 0xFF;
        }
    }

    // Before bytes (end - first of them, at least one) are laid at the index first of flash.
    void Lay(const uint8_t* flash, size_t first, size_t end, const uint8_t* bytes) {
        changedFirst = changedEnd = 0;
        for (size_t i = first; i < end && i < writtenEnd; ++i)
            if (flash[i] != bytes[i - first] && Written(i)) {
                if (changedFirst == changedEnd)
                    changedFirst = i;
                changedEnd = i + 1;
            }
        Mark(first, end);
        writtenEnd = std::max(writtenEnd, end);
    }
};

// The image's CRC and SHA-256 taken as data comes in address order, with no image laid: the
// bytes from the range's start up to the data, erased where none is given.
struct ImageStream {
    bool started = false;
    bool broken = false; // data went back to an address passed already
    uint32_t start = 0;  // the first address given, rounded down to 4
    uint64_t fed = 0;    // one past the last address taken in
    uint16_t crc = 0;
    std::unique_ptr<CSha256> sha; // none: no digest

    // An address given (data or a record of no bytes) in the window.
    bool Reach(uint64_t address) {
        if (!started) {
            started = true;
            start = static_cast<uint32_t>(address & ~uint64_t{3});
            fed = start;
        }
        broken = broken || address < start;
        return !broken;
    }
    void Take(const uint8_t* bytes, size_t n) {
        crc = Crc16Update(crc, bytes, static_cast<uint32_t>(n));
        if (sha)
            sha->Update(bytes, n);
    }
    // Erased bytes up to end.
    void FillTo(uint64_t end) {
        static constexpr std::array<uint8_t, 256> ERASED = [] {
            std::array<uint8_t, 256> bytes{};
            bytes.fill(0xFF);
            return bytes;
        }();
        while (fed < end) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(end - fed, ERASED.size()));
            Take(ERASED.data(), n);
            fed += n;
        }
    }
    // Data bytes [first, carriedEnd) given, erased ones up to end (the record's end).
    void Data(uint64_t first, uint64_t carriedEnd, uint64_t end, const uint8_t* bytes) {
        if (!Reach(first) || first < fed) {
            broken = true;
            return;
        }
        FillTo(first);
        if (carriedEnd > first)
            Take(bytes, static_cast<size_t>(carriedEnd - first));
        fed = std::max(first, carriedEnd);
        FillTo(end);
    }
};

// The state of laying records into an image: the two address bases and the range the data
// covers so far.
struct ImageLayer {
    AddressBases bases;
    uint32_t lowest = 0xFFFFFFFF;
    uint32_t highestEnd = 0;
    // The last data record taken: its address and byte count (none: count 0).
    uint32_t dataAddress = 0;
    uint8_t dataCount = 0;
    RewriteWatch* watch = nullptr; // none: bytes written again are not looked at
    ImageStream* stream = nullptr; // the image is taken in as a stream, not laid

    // Acts on one record of converted bytes (at least 6 readable): address records set the
    // bases, data records are laid into flash.
    void Take(const uint8_t* record, uint16_t converted, uint8_t* flash) {
        dataCount = 0;
        if (watch)
            watch->changedFirst = watch->changedEnd = 0;
        if (record[3] == RECORD_DATA)
            LayData(record, converted, flash);
        else
            bases.Take(record[3], record[4], record[5]);
    }

    // Only the part of a data record inside the image window is laid or counted; boot flash
    // data is ignored.
    void LayData(const uint8_t* record, uint16_t converted, uint8_t* flash) {
        uint32_t address = bases.DataAddress(record[1], record[2]);
        dataAddress = address;
        dataCount = record[0];
        if (address >= BOOT_FLASH_BASE)
            return;
        if (record[0] == 0) {
            // Lays nothing, yet marks its address for the range as any data record does.
            if (address >= FLASH_IMAGE_BASE && address < FLASH_IMAGE_END) {
                highestEnd = std::max(highestEnd, address);
                lowest = std::min(lowest, address);
                if (stream)
                    stream->Reach(address);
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
        if (stream) {
            stream->Data(first, std::max(first, copyEnd), end, record + 4 + (first - address));
            return;
        }
        if (copyEnd > first) {
            const uint8_t* bytes = record + 4 + (first - address);
            if (watch)
                watch->Lay(flash, first - FLASH_IMAGE_BASE, copyEnd - FLASH_IMAGE_BASE, bytes);
            uint8_t* to = flash + (first - FLASH_IMAGE_BASE);
            if (copyEnd - first == 16) // the common record, copied without a call
                std::memcpy(to, bytes, 16);
            else
                std::memcpy(to, bytes, copyEnd - first);
        }
    }

    // start: the lowest address rounded down to 4; length: highest end + (highest end AND 3)
    // - start, never past the window. No data: start 0x9D000000, length 0.
    void Range(uint32_t& start, uint32_t& length) const {
        if (highestEnd == 0) {
            start = FLASH_IMAGE_BASE;
            length = 0;
            return;
        }
        // Data from 0x9D000006 up to an end of 0x9D000015 gives start 0x9D000004, range end
        // 0x9D000016 and length 18.
        start = lowest - (lowest & 3u);
        uint64_t rangeEnd =
            std::min<uint64_t>(uint64_t{highestEnd} + (highestEnd & 3u), FLASH_IMAGE_END);
        length = static_cast<uint32_t>(rangeEnd - start);
    }
};

} // namespace

struct CFirmwareBuilder::Layer : ImageLayer {
    RewriteWatch rewrites;
    FirmwareLayout found; // the rewrites found
    ImageStream streamed;
    explicit Layer(bool streaming) {
        if (streaming)
            stream = &streamed;
        else
            watch = &rewrites;
    }
};

// Defined here and not in the class because destroying m_layer needs the complete Layer.
CFirmwareBuilder::CFirmwareBuilder() = default;
CFirmwareBuilder::~CFirmwareBuilder() = default;

void CFirmwareBuilder::Begin() {
    m_firmware.reset(new CFirmware);
    const bool streaming = m_streamImage && !m_keepRecords;
    m_layer = std::make_unique<Layer>(streaming);
    if (streaming) {
        if (m_digestImage)
            m_layer->streamed.sha = std::make_unique<CSha256>();
    } else {
        m_flash.reset(new uint8_t[FLASH_IMAGE_SIZE]); // erased where no record wrote, at Close
        m_layer->rewrites.written.reset(
            static_cast<uint64_t*>(std::calloc(RewriteWatch::WORDS, sizeof(uint64_t))));
        if (!m_layer->rewrites.written)
            throw std::bad_alloc();
    }
    m_spans.clear();
    m_steps.clear();
    m_lastDataUnit = 0;
    // A data record's line takes 14 characters at least, and one step.
    if (m_expectedText > 0 && m_expectedText < (uint64_t{1} << 32))
        m_steps.reserve(static_cast<size_t>(m_expectedText / 14 + 64));
    // A line of c characters (at least 12) keeps at most c / 2 + 1 bytes here.
    if (m_keepRecords && m_expectedText > 0 && m_expectedText < (uint64_t{1} << 32))
        m_firmware->m_records.reserve(
            static_cast<size_t>(m_expectedText / 2 + m_expectedText / 12 + 64));
}

bool CFirmwareBuilder::NeedsImage() const {
    return m_layer && m_layer->stream && m_layer->streamed.broken;
}

void CFirmwareBuilder::AddRecord(const uint8_t* bytes, uint16_t length) {
    if (!m_firmware)
        Begin();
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
    const RewriteWatch& watch = m_layer->rewrites;
    if (watch.changedEnd > watch.changedFirst) {
        FirmwareLayout& found = m_layer->found;
        if (found.rewrites++ == 0) {
            found.firstRewrite = {FLASH_IMAGE_BASE + uint64_t{watch.changedFirst},
                                  FLASH_IMAGE_BASE + uint64_t{watch.changedEnd}};
            found.rewriteUnits[0] = EarlierWriter(found.firstRewrite.first);
            found.rewriteUnits[1] = m_unit;
        }
    }
    if (m_layer->dataCount > 0) {
        uint64_t first = m_layer->dataAddress, end = first + m_layer->dataCount;
        // The common case: records that go on where the last one ended.
        if (!m_spans.empty() && m_spans.back().end == first && m_unit >= m_lastDataUnit &&
            m_unit - m_lastDataUnit <= 0xFF) {
            m_spans.back().end = end;
        } else {
            m_spans.push_back({first, end, m_unit, m_steps.size()});
            m_lastDataUnit = m_unit;
        }
        m_steps.push_back(
            static_cast<uint16_t>(m_layer->dataCount | (m_unit - m_lastDataUnit) << 8));
        m_lastDataUnit = m_unit;
    }
}

// Replays the kept records but leaves out a closing end-of-file record, so the caller can add more
// behind them and then close the whole once. An end-of-file record elsewhere is passed on. A
// firmware that kept no records adds nothing.
void CFirmwareBuilder::AddRecordsOf(const CFirmware& firmware) {
    size_t offset = 0;
    CFirmware::Record record{};
    while (firmware.NextRecord(offset, record)) {
        // NextRecord has already moved offset past this record, so reaching the list's end means
        // it is the last.
        bool last = offset >= firmware.m_records.size();
        if (last && record.length >= 4 && record.bytes[3] == RECORD_END_OF_FILE)
            break;
        AddRecord(record.bytes, record.length);
    }
}

uint32_t CFirmwareBuilder::UnitAt(const UnitSpan& span, uint64_t address) const {
    uint64_t at = span.first;
    uint32_t unit = span.unit;
    for (size_t k = span.steps; k < m_steps.size() && at < span.end; ++k) {
        unit += m_steps[k] >> 8;
        at += m_steps[k] & 0xFF;
        if (address < at)
            return unit;
    }
    return span.unit;
}

uint32_t CFirmwareBuilder::EarlierWriter(uint64_t address) const {
    for (size_t k = m_spans.size(); k-- > 0;)
        if (m_spans[k].first <= address && address < m_spans[k].end)
            return UnitAt(m_spans[k], address);
    return 0;
}

// The range and CRC of the image laid so far; releases the image.
void CFirmwareBuilder::Close(CFirmware& firmware) {
    if (m_layer && m_layer->stream) {
        ImageStream& stream = m_layer->streamed;
        if (stream.broken) // a caller that streams reads its records again instead
            throw std::logic_error("an image streamed out of address order was finished");
        m_layer->Range(firmware.m_start, firmware.m_length);
        if (firmware.m_length > 0) {
            stream.FillTo(uint64_t{firmware.m_start} + firmware.m_length);
            firmware.m_crc = stream.crc;
        }
        if (m_digestImage)
            firmware.m_imageSha256 = stream.sha->Finish();
    } else if (m_layer) {
        m_layer->Range(firmware.m_start, firmware.m_length);
        const size_t first = firmware.m_start - FLASH_IMAGE_BASE;
        m_layer->rewrites.FillUnwritten(m_flash.get(), first, first + firmware.m_length);
        const uint8_t* range = m_flash.get() + first;
        if (firmware.m_length > 0)
            firmware.m_crc = Crc16(range, firmware.m_length);
        if (m_digestImage)
            firmware.m_imageSha256 = Sha256Of(range, firmware.m_length);
    } else {
        firmware.m_start = FLASH_IMAGE_BASE; // no data in the window
        if (m_digestImage)
            firmware.m_imageSha256 = Sha256Of(nullptr, 0);
    }
    m_flash.reset();
}

std::vector<FirmwareSpan> CFirmwareBuilder::JoinSpans(FirmwareLayout& layout) {
    if (m_layer) {
        layout.rewrites = m_layer->found.rewrites;
        layout.firstRewrite = m_layer->found.firstRewrite;
        layout.rewriteUnits[0] = m_layer->found.rewriteUnits[0];
        layout.rewriteUnits[1] = m_layer->found.rewriteUnits[1];
    }
    // In address order; of two spans at one address the earlier unit first. A file's records
    // almost always come in that order already.
    const auto before = [](const UnitSpan& a, const UnitSpan& b) {
        return a.first != b.first ? a.first < b.first : a.unit < b.unit;
    };
    if (!std::is_sorted(m_spans.begin(), m_spans.end(), before))
        std::sort(m_spans.begin(), m_spans.end(), before);
    std::vector<FirmwareSpan> joined;
    const UnitSpan* furthest = nullptr; // the span that wrote joined.back().end - 1
    for (const UnitSpan& span : m_spans) {
        if (!joined.empty() && span.first < joined.back().end && !layout.overlaps) {
            layout.overlaps = true; // the first found in address order is the lowest
            layout.overlapAddress = span.first;
            const uint32_t before = UnitAt(*furthest, joined.back().end - 1);
            layout.overlapUnits[0] = std::min(before, span.unit);
            layout.overlapUnits[1] = std::max(before, span.unit);
        }
        if (!joined.empty() && span.first <= joined.back().end) {
            if (span.end > joined.back().end) {
                joined.back().end = span.end;
                furthest = &span;
            }
        } else {
            joined.push_back({span.first, span.end});
            furthest = &span;
        }
        // The unit that goes on past the window's end from inside it.
        if (!layout.crossesEnd && span.first <= FLASH_IMAGE_END && span.end > FLASH_IMAGE_END &&
            joined.back().first < FLASH_IMAGE_END) {
            layout.crossesEnd = true;
            layout.crossingUnit = UnitAt(span, std::max<uint64_t>(span.first, FLASH_IMAGE_END));
        }
    }
    for (const FirmwareSpan& span : joined) {
        if (layout.crossesEnd && span.first < FLASH_IMAGE_END && span.end > FLASH_IMAGE_END)
            layout.bytesPastEnd = span.end - FLASH_IMAGE_END;
        const FirmwareSpan pieces[2] = {
            {span.first, std::min<uint64_t>(span.end, FLASH_IMAGE_BASE)},
            {std::max<uint64_t>(span.first, FLASH_IMAGE_END), span.end}};
        for (const FirmwareSpan& piece : pieces)
            if (piece.first < piece.end) {
                if (layout.outsideRanges++ == 0)
                    layout.firstOutside = piece;
                layout.outsideBytes += piece.end - piece.first;
            }
    }
    return joined;
}

FirmwarePtr CFirmwareBuilder::Finish(std::string path, int32_t lineCount, const HexCheck& check,
                                     FirmwareFormat format) {
    std::unique_ptr<CFirmware> firmware = std::move(m_firmware);
    if (!firmware)
        firmware.reset(new CFirmware);
    Close(*firmware);
    firmware->m_path = std::move(path);
    firmware->m_lineCount =
        lineCount < 0 ? static_cast<int32_t>(firmware->m_recordCount) : lineCount;
    firmware->m_check = check;
    FirmwareLayout layout;
    std::vector<FirmwareSpan> joined = JoinSpans(layout);
    m_spans.clear();
    m_steps.clear();
    m_lastDataUnit = 0;
    m_layer.reset();
    m_unit = 0;
    firmware->m_parts.push_back({firmware->m_path, format, firmware->m_start, firmware->m_length,
                                 firmware->m_crc, std::move(joined), layout,
                                 std::move(m_fileSha256)});
    m_fileSha256.clear();
    return FirmwarePtr(firmware.release());
}

FirmwarePtr CFirmwareBuilder::FinishAs(const CFirmware& model, std::vector<FirmwarePart> parts) {
    std::unique_ptr<CFirmware> firmware = std::move(m_firmware);
    if (!firmware)
        firmware.reset(new CFirmware);
    Close(*firmware);
    m_spans.clear();
    m_steps.clear();
    m_lastDataUnit = 0;
    m_layer.reset();
    m_unit = 0;
    firmware->m_path = model.m_path;
    firmware->m_lineCount = static_cast<int32_t>(firmware->m_recordCount);
    firmware->m_check = model.m_check;
    firmware->m_parts = std::move(parts);
    return FirmwarePtr(firmware.release());
}

namespace {

// The first address two sorted span lists share; false when none.
bool FirstShared(const std::vector<FirmwareSpan>& a, const std::vector<FirmwareSpan>& b,
                 uint64_t& address) {
    // Walks both lists once, which needs each sorted and free of overlaps; the first hit is then
    // the lowest. Ends are exclusive, so 0x100..0x110 and 0x110..0x120 share nothing.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        uint64_t first = std::max(a[i].first, b[j].first);
        if (first < std::min(a[i].end, b[j].end)) {
            address = first;
            return true;
        }
        // The span that ends first cannot meet anything later in the other list, so it is the one
        // to leave behind.
        if (a[i].end <= b[j].end)
            ++i;
        else
            ++j;
    }
    return false;
}

} // namespace

// Tries every pair of parts and keeps the lowest shared address; of equal ones the first pair
// found stays. The outputs are written only when something is shared, and the part pointers lead
// into a and b, so they last no longer than those.
bool FirstSharedAddress(const CFirmware& a, const CFirmware& b, uint64_t& address,
                        const FirmwarePart*& partA, const FirmwarePart*& partB) {
    bool found = false;
    for (const FirmwarePart& pa : a.Parts())
        for (const FirmwarePart& pb : b.Parts()) {
            uint64_t at = 0;
            if (FirstShared(pa.spans, pb.spans, at) && (!found || at < address)) {
                found = true;
                address = at;
                partA = &pa;
                partB = &pb;
            }
        }
    return found;
}

// No files give null with error left alone; a single file is returned itself, not a copy. Spans
// outside the flash window are compared too, so files that collide only there are refused as well.
FirmwarePtr MergeFirmware(const std::vector<FirmwarePtr>& files, std::string& error) {
    if (files.empty())
        return nullptr;
    if (files.size() == 1)
        return files.front();
    // All pairs are checked before anything is built, so the order of the files cannot decide
    // which bytes win at an address.
    for (size_t i = 0; i < files.size(); ++i)
        for (size_t j = i + 1; j < files.size(); ++j) {
            uint64_t address = 0;
            const FirmwarePart *a = nullptr, *b = nullptr;
            if (FirstSharedAddress(*files[i], *files[j], address, a, b)) {
                char at[24];
                std::snprintf(at, sizeof at, "0x%08llX", static_cast<unsigned long long>(address));
                error = "'" + a->path + "' and '" + b->path + "' both give address " + at +
                        ": files merged into one image may not share an address";
                return nullptr;
            }
        }
    CFirmwareBuilder builder;
    std::vector<FirmwarePart> parts;
    // Complete records with their checksums, which bring the byte sum to 0 modulo 256: 2 + 4 +
    // 0xFA and 1 + 0xFF are both 0x100.
    static constexpr uint8_t CLEAR_BASES[] = {2, 0, 0, RECORD_EXTENDED_LINEAR, 0, 0, 0xFA};
    static constexpr uint8_t END_OF_FILE[] = {0, 0, 0, RECORD_END_OF_FILE, 0xFF};
    for (size_t k = 0; k < files.size(); ++k) {
        if (k > 0) // each file's records start from the bases a file starts from
            builder.AddRecord(CLEAR_BASES, sizeof CLEAR_BASES);
        builder.AddRecordsOf(*files[k]);
        parts.insert(parts.end(), files[k]->Parts().begin(), files[k]->Parts().end());
    }
    // AddRecordsOf left out each file's closing record, so the merged list gets its one here.
    builder.AddRecord(END_OF_FILE, sizeof END_OF_FILE);
    return builder.FinishAs(*files.front(), std::move(parts));
}

FirmwarePtr PlaceBytes(const CFirmware& firmware, uint32_t address, const uint8_t* bytes,
                       size_t size, std::string& error) {
    char range[48];
    // In 64 bits, so that adding size cannot wrap past the window check below.
    const uint64_t first = address | DATA_ADDRESS_BIT;
    const uint64_t end = first + size;
    // The text shows the last address included, so 1 is taken off the exclusive end, except for
    // size 0, where there is no last byte.
    std::snprintf(range, sizeof range, "0x%08llX..0x%08llX", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(end - (size > 0 ? 1 : 0)));
    if (size == 0 || size > 255) {
        error = "between 1 and 255 bytes can be placed";
        return nullptr;
    }
    if (first < FLASH_IMAGE_BASE || end > FLASH_IMAGE_END) {
        char window[48];
        std::snprintf(window, sizeof window, "0x%08X..0x%08X", FLASH_IMAGE_BASE,
                      FLASH_IMAGE_END - 1);
        error = std::string(range) + " lies outside the flash window " + window;
        return nullptr;
    }
    for (const FirmwarePart& part : firmware.Parts()) {
        uint64_t at = 0;
        // The new bytes are treated as a one-span list. Any shared address is refused, even if the
        // part writes the same value there.
        if (FirstShared(part.spans, {{first, end}}, at)) {
            char where[24];
            std::snprintf(where, sizeof where, "0x%08llX", static_cast<unsigned long long>(at));
            error =
                std::string(range) + " collides with '" + part.path + "', which writes " + where;
            return nullptr;
        }
    }
    CFirmwareBuilder builder;
    // With the closing end-of-file record left out, the records added next do not land behind the
    // end of the file.
    builder.AddRecordsOf(firmware);
    CIntelHexWriter writer(builder);
    writer.Data(address & ~DATA_ADDRESS_BIT, bytes, size); // as the files give addresses
    writer.End(0);
    // The parts stay those of the given firmware: the placed bytes belong to none of them, though
    // the range, CRC and SHA-256 are worked out anew with them.
    return builder.FinishAs(firmware, firmware.Parts());
}

std::string IntelHexText(const CFirmware& firmware) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    size_t offset = 0;
    CFirmware::Record record{};
    // A first pass adds up the exact length so the text is allocated once: a colon, a line feed
    // and two digits a byte, or 12 characters for a 5-byte end-of-file record.
    size_t size = 0;
    while (firmware.NextRecord(offset, record))
        size += 2u + 2u * record.length;
    text.reserve(size);
    offset = 0;
    while (firmware.NextRecord(offset, record)) {
        text += ':';
        for (uint16_t k = 0; k < record.length; ++k) {
            text += DIGITS[record.bytes[k] >> 4];
            text += DIGITS[record.bytes[k] & 15];
        }
        text += '\n';
    }
    return text;
}

uint32_t CFirmware::Rewrites() const {
    uint32_t n = 0;
    for (const FirmwarePart& part : m_parts)
        n += part.layout.rewrites;
    return n;
}

// Steps through the packed list; start with offset 0. A 5-byte record at 0 moves offset to 7.
// record.bytes points into m_records, so it holds only while that list is unchanged. At the end
// offset and record are left as they were.
bool CFirmware::NextRecord(size_t& offset, Record& record) const {
    if (offset + 2 > m_records.size())
        return false;
    uint16_t length = static_cast<uint16_t>(m_records[offset] | m_records[offset + 1] << 8);
    record = {m_records.data() + offset + 2, length};
    offset += 2u + length;
    return true;
}

// flash must hold FLASH_IMAGE_SIZE bytes. Repeats the builder's laying from the kept records; if
// none were kept, the image is all 0xFF.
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
            // Padded as in AddRecord, so short records act the same in both images.
            std::memcpy(padded, record.bytes, record.length);
            layer.Take(padded, record.length, flash);
        }
    }
}

} // namespace tarvel
