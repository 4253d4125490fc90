#include "core/image/firmware_formats.h"
#include "core/image/firmware_load.h"
#include "core/image/hex_source.h"
#include "core/protocol/crc16.h"
#include "core/system/sha256.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tarvel;

using Bytes = std::vector<uint8_t>;

namespace {

// The records of a firmware as hex lines, the way a file would hold them.
std::vector<std::string> RecordLines(const CFirmware& firmware) {
    std::vector<std::string> lines;
    std::string text = IntelHexText(firmware);
    size_t at = 0;
    while (at < text.size()) {
        // Relies on the text ending each line, the last one too, with '\n': without it find gives
        // npos, and npos + 1 wraps to 0, so the loop would start over.
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A failed load is only recorded by EXPECT_TRUE and does not stop here, so callers that need the
// firmware assert on the pointer themselves. The pointer shares ownership, which lets the firmware
// outlive the local source.
FirmwarePtr FromHex(const std::string& text) {
    CTempFile file(text);
    CHexSource source;
    EXPECT_TRUE(source.LoadPath(file.Path()));
    return source.Firmware();
}

// Stops at the first line the reader refuses and returns null, with the reader's reason in error
// if the caller asked for it. The '\n' is cut off but a '\r' before it is passed on, so the reader
// has to cope with CR LF itself.
FirmwarePtr FromSRecord(const std::string& text, std::string* error = nullptr) {
    CFirmwareBuilder builder;
    CSRecordReader reader(builder);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without '\n' runs to the end of the text; at then becomes size + 1 and the
        // loop ends.
        if (end == std::string::npos)
            end = text.size();
        if (!reader.Line(text.data() + at, end - at)) {
            if (error)
                *error = reader.Error();
            return nullptr;
        }
        at = end + 1;
    }
    reader.Finish();
    // The name given here is the one that error messages quote, and the merge test looks for
    // 'test.srec' in them.
    return builder.Finish("test.srec", -1, HexCheck{}, FirmwareFormat::SRecord);
}

// A small ELF file: a header and the given PT_LOAD segments' headers, then their data.
struct Segment {
    // The physical (load) address, which decides where the data lands in flash; MakeElf derives
    // the virtual address from it.
    uint64_t paddr;
    Bytes data;
    uint64_t extraMemory = 0; // .bss after the file data
};

// Builds the 32- or 64-bit layout (wide) in little or big byte order (big). The program headers
// stand directly after the ELF header and the data follows in segment order, so with one 32-bit
// segment the data starts at 52 + 32 = 84 = 0x54, an offset the error tests expect.
Bytes MakeElf(bool wide, bool big, const std::vector<Segment>& segments, uint64_t entry = 0) {
    const size_t header = wide ? 64 : 52, entrySize = wide ? 56 : 32;
    // Zero filled, so fields that are not set below, such as the section header fields and the
    // segment flags, read as 0.
    Bytes out(header + entrySize * segments.size(), 0);
    // Writes the low width bytes of value in the chosen byte order. 0x9D001000 with width 4
    // becomes 9D 00 10 00 when big and 00 10 00 9D when little. It indexes out afresh each time,
    // so it stays valid after out has grown.
    auto put = [&](size_t at, uint64_t value, int width) {
        for (int k = 0; k < width; ++k)
            out[at + static_cast<size_t>(k)] =
                static_cast<uint8_t>(value >> (big ? 8 * (width - 1 - k) : 8 * k));
    };
    // The literal is split because a hex escape takes in every hex digit that follows: in one
    // piece, the E of ELF would become part of \x7F.
    std::memcpy(out.data(),
                "\x7F"
                "ELF",
                4);
    out[4] = wide ? 2 : 1;
    out[5] = big ? 2 : 1;
    out[6] = 1;
    // Addresses, offsets and sizes are 8 bytes wide in the 64-bit class and 4 in the 32-bit one,
    // which is also why the field positions below differ between the classes.
    const int word = wide ? 8 : 4;
    put(16, 2, 2);                     // ET_EXEC
    put(18, 8, 2);                     // EM_MIPS
    put(20, 1, 4);                     // version
    put(24, entry, word);              // entry
    put(wide ? 32 : 28, header, word); // program headers follow the header
    put(wide ? 52 : 40, header, 2);
    put(wide ? 54 : 42, entrySize, 2);
    put(wide ? 56 : 44, segments.size(), 2);
    for (size_t k = 0; k < segments.size(); ++k) {
        const size_t at = header + k * entrySize;
        const Segment& s = segments[k];
        put(at, 1, 4); // PT_LOAD
        // The data's file offset is the present end of out, so it must be taken before the insert
        // below appends that data.
        put(at + (wide ? 8 : 4), out.size(), word);
        put(at + (wide ? 16 : 8), s.paddr | 0x80000000u, word); // virtual: KSEG0
        put(at + (wide ? 24 : 12), s.paddr, word);
        put(at + (wide ? 32 : 16), s.data.size(), word);
        // Memory size beyond the file size stands for zero-initialised memory that has no bytes in
        // the file.
        put(at + (wide ? 40 : 20), s.data.size() + s.extraMemory, word);
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    return out;
}

// Counts up from the given value and wraps after 0xFF; each byte tells its own position, so
// misplaced data shows up in a comparison.
Bytes Ramp(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t k = 0; k < n; ++k)
        b[k] = static_cast<uint8_t>(from + k);
    return b;
}

} // namespace

// DetectFormat gets only bytes and a length, no file name. A byte-order mark, blank lines and
// comment lines may stand before the first record, and empty input counts as Intel HEX. In the raw
// code case the colon is not at the start of a line, so it does not make a record.
TEST(FirmwareFormats, ToldByContentNotName) {
    struct Case {
        // A std::string rather than a char pointer, because two of the heads hold zero bytes and
        // are built with an explicit length.
        std::string head;
        FirmwareFormat format;
    } cases[] = {
        {"\x7F"
         "ELF\x01\x01\x01",
         FirmwareFormat::Elf},
        {":020000041D00DD\n", FirmwareFormat::IntelHex},
        {"\xEF\xBB\xBF:020000041D00DD\n", FirmwareFormat::IntelHex},
        {"\n\r\n:00000001FF\n", FirmwareFormat::IntelHex},
        {"; built by make\n:00000001FF\n", FirmwareFormat::IntelHex},
        {"", FirmwareFormat::IntelHex},
        {std::string(":0\x00\x01", 4), FirmwareFormat::IntelHex}, // its reader tells what is wrong
        {"S00600004844521B\nS9030000FC\n", FirmwareFormat::SRecord},
        {"# header\nS1130000000102030405060708090A0B0C0D0E0F74\n", FirmwareFormat::SRecord},
        {"Some notes\nno records here\n", FirmwareFormat::Unknown},
        {std::string("\x00\x10\x00\x3C:0000", 9), FirmwareFormat::Unknown}, // raw code
        {"SX not a record\n", FirmwareFormat::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DetectFormat(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()),
                  c.format)
            << c.head;
}

TEST(FirmwareFormats, RecordsAreLaidOutAsObjcopyWritesThem) {
    // 40 bytes from 0x1D00FFF0 cross a 64 KiB boundary: 16 bytes, then a new upper address.
    CFirmwareBuilder builder;
    CIntelHexWriter writer(builder);
    Bytes data = Ramp(40);
    // The first 16 bytes end exactly at 0x1D010000, so the rest needs the upper address 0x1D01 and
    // splits into 16 and 8 bytes.
    writer.Data(0x1D00FFF0, data.data(), data.size());
    writer.End(0x9D001000);
    FirmwarePtr fw = builder.Finish("x", -1, HexCheck{});
    EXPECT_EQ(RecordLines(*fw),
              (std::vector<std::string>{
                  ":020000041D00DD", ":10FFF000000102030405060708090A0B0C0D0E0F89",
                  ":020000041D01DC", ":10000000101112131415161718191A1B1C1D1E1F78",
                  ":080010002021222324252627CC", ":040000059D0010004A", ":00000001FF"}));
    EXPECT_EQ(fw->LineCount(), 7);
    // Below 1 MiB objcopy writes segment addresses, and a start segment record.
    CFirmwareBuilder low;
    CIntelHexWriter lowWriter(low);
    // 0x12340 is written as segment 0x1000, which stands for 0x10000, plus offset 0x2340.
    lowWriter.Data(0x12340, data.data(), 2);
    lowWriter.End(0x1234);
    EXPECT_EQ(RecordLines(*low.Finish("y", -1, HexCheck{})),
              (std::vector<std::string>{":020000021000EC", ":0223400000019A", ":0400000300001234B3",
                                        ":00000001FF"}));
}

TEST(FirmwareFormats, SRecordGivesTheImageOfTheSameHexFile) {
    // The same 32 bytes at 0x1D000000 as S3 records, with a header, a count and a start.
    std::string srec = "S00600004844521B\n"
                       "S3151D000000000102030405060708090A0B0C0D0E0F55\n"
                       "S3151D000010101112131415161718191A1B1C1D1E1F45\n"
                       "S5030002FA\n"
                       "S7059D0010004D\n";
    FirmwarePtr fromSrec = FromSRecord(srec);
    ASSERT_NE(fromSrec, nullptr);
    FirmwarePtr fromHex =
        FromHex(Lines({":020000041D00DD", ":10000000000102030405060708090A0B0C0D0E0F78",
                       ":10001000101112131415161718191A1B1C1D1E1F68", ":00000001FF"}));
    EXPECT_EQ(fromSrec->Start(), 0x9D000000u);
    EXPECT_EQ(fromSrec->Length(), 0x20u);
    EXPECT_EQ(fromSrec->Crc(), 0xD2FF);
    EXPECT_EQ(fromSrec->Crc(), fromHex->Crc());
    // The builder holds Intel HEX records whatever was read, so firmware from S-records also ends
    // with the hex end-of-file record; the part alone remembers the source format.
    EXPECT_EQ(RecordLines(*fromSrec).back(), ":00000001FF");
    EXPECT_EQ(fromSrec->Parts().at(0).format, FirmwareFormat::SRecord);
}

// Each line breaks one rule. The first, for example, sums to 0x15 + 0x1D + 0x78 = 0xAA over its
// count, address and data, whose complement is 0x55, but it carries 0x56. The two wrong record
// counts have to be refused by Line itself, since FromSRecord returns null only from there.
TEST(FirmwareFormats, DamagedSRecordLinesAreRefusedWithTheReason) {
    struct Case {
        const char* line;
        const char* reason;
    } cases[] = {
        {"S3151D000000000102030405060708090A0B0C0D0E0F56", "checksum 0x56 is wrong"},
        {"S3161D000000000102030405060708090A0B0C0D0E0F55", "byte count 0x16"},
        {"S3151D00000000010203040506070G090A0B0C0D0E0F55", "'G' in column 30"},
        {"S3151D000000000102030405060708090A0B0C0D0E0F5", "odd number"},
        {"S4030000FC", "S4 is reserved"},
        {"S10200FD", "too short for an S1 record"},
        {"S5030005F7", "record count 5, but 0 data records"},
        {"S503000AF2 ", "record count 10"},
        {"X3151D000000", "not an S-record line"},
        {"S3", "no byte count"},
        {"S309FFFFFFFE01020304F1", "past the 32-bit address space"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(FromSRecord(std::string(c.line) + "\n", &error), nullptr) << c.line;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << ": " << error;
    }
    // Blank lines and CR LF line ends are no fault.
    EXPECT_NE(FromSRecord("\r\nS1130000000102030405060708090A0B0C0D0E0F74\r\n\r\n"), nullptr);
}

TEST(FirmwareFormats, ElfSegmentsAtTheirLoadAddressInEveryClassAndByteOrder) {
    // Code at 0x1D000000 and initial data stored after it; the .bss part writes nothing.
    std::vector<Segment> segments = {{0x1D000000, Ramp(0x30)}, {0x1D000030, Ramp(8, 0x80), 0x100}};
    // Starts as erased flash, all 0xFF, so the comparison also covers the bytes no segment writes.
    Bytes expected(FLASH_IMAGE_SIZE, 0xFF);
    std::memcpy(expected.data(), Ramp(0x30).data(), 0x30);
    std::memcpy(expected.data() + 0x30, Ramp(8, 0x80).data(), 8);
    for (bool wide : {false, true})
        for (bool big : {false, true}) {
            Bytes elf = MakeElf(wide, big, segments, 0x9D000000);
            CFirmwareBuilder builder;
            std::string error;
            ASSERT_TRUE(ReadElf(elf.data(), elf.size(), builder, error)) << error;
            FirmwarePtr fw = builder.Finish("a.elf", -1, HexCheck{}, FirmwareFormat::Elf);
            EXPECT_EQ(fw->Start(), 0x9D000000u);
            // 0x30 + 8 = 0x38: the 0x100 bytes of extra memory do not lengthen the range.
            EXPECT_EQ(fw->Length(), 0x38u);
            EXPECT_EQ(fw->Crc(), Crc16(expected.data(), 0x38));
            // Starts as zeros, unlike expected, so LayImage has to write the 0xFF of the gaps
            // itself.
            Bytes flash(FLASH_IMAGE_SIZE);
            fw->LayImage(flash.data());
            EXPECT_TRUE(flash == expected) << wide << big;
            // The last record is the end of file, so the one before it is the start record with
            // the entry address.
            EXPECT_EQ(RecordLines(*fw).at(RecordLines(*fw).size() - 2), ":040000059D0000005A");
        }
    // Segments in any order are written in address order.
    Bytes reversed = MakeElf(false, false, {segments[1], segments[0]});
    CFirmwareBuilder builder;
    std::string error;
    ASSERT_TRUE(ReadElf(reversed.data(), reversed.size(), builder, error));
    // Record 0 sets the upper address and record 1 is the first data. Kept in file order, it would
    // be the 8-byte segment at offset 0x30 and begin with ":080030".
    EXPECT_EQ(RecordLines(*builder.Finish("r", -1, HexCheck{}))[1].substr(0, 9), ":10000000");
}

TEST(FirmwareFormats, BrokenElfFilesAreRefusedWithTheReasonAndOffset) {
    Bytes good = MakeElf(false, false, {{0x1D000000, Ramp(0x40)}});
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        // Checked one by one: GCC 12 at -O3 cannot see that a copy stays inside (a false
        // stringop-overflow), and a case past the file's end would throw.
        for (uint8_t value : bytes)
            b.at(at++) = value;
        return b;
    };
    struct Case {
        const char* name;
        Bytes elf;
        const char* reason;
    } cases[] = {
        {"cut in the identification", Bytes(good.begin(), good.begin() + 10), "cut short"},
        {"cut in the header", Bytes(good.begin(), good.begin() + 40), "ELF header runs past"},
        {"unknown class", with(4, {3}),
         "unknown ELF class (neither 32- nor 64-bit) (at offset 0x4)"},
        {"unknown byte order", with(5, {0}), "byte order"},
        {"program headers past the end", with(28, {0x00, 0x10, 0, 0}),
         "program headers run past the end of the file (at offset 0x1000)"},
        {"segment past the file", with(52 + 16, {0x00, 0x10, 0, 0}),
         "segment 0 (0x1000 bytes from offset 0x54) runs past the end of the file"},
        {"more file data than memory", with(52 + 20, {0x10, 0, 0, 0}), "more file data"},
        {"no program headers", with(44, {0, 0}), "without program headers"},
        {"small entries", with(42, {8, 0}), "too small"},
        {"overlapping segments",
         MakeElf(false, false, {{0x1D000000, Ramp(0x40)}, {0x1D000020, Ramp(0x10)}}),
         "segments 0 and 1 overlap at 0x1D000020 (at offset 0x54)"},
        {"past 32 bits", MakeElf(true, false, {{0x100000000ull, Ramp(4)}}), "32-bit address"},
    };
    for (const auto& c : cases) {
        CFirmwareBuilder builder;
        std::string error;
        EXPECT_FALSE(ReadElf(c.elf.data(), c.elf.size(), builder, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

TEST(FirmwareFormats, TheCompilersElfGivesObjcopysRecords) {
    // Built by tests/data/elf/make.sh with Debian's MIPS cross compiler, and objcopy -O ihex
    // of it: the same records, byte for byte.
    std::string elf = ReadFileText(TEST_DATA_DIR "/elf/tarvel_app.elf");
    ASSERT_FALSE(elf.empty());
    CFirmwareBuilder builder;
    std::string error;
    ASSERT_TRUE(ReadElf(reinterpret_cast<const uint8_t*>(elf.data()), elf.size(), builder, error))
        << error;
    FirmwarePtr fromElf = builder.Finish("tarvel_app.elf", -1, HexCheck{}, FirmwareFormat::Elf);
    CHexSource hex;
    ASSERT_TRUE(hex.LoadPath(TEST_DATA_DIR "/elf/tarvel_app.hex"));
    // Comparing records is stricter than comparing images: the split into lines, the address
    // records and the start record must agree as well.
    EXPECT_EQ(RecordLines(*fromElf), RecordLines(*hex.Firmware()));
    EXPECT_EQ(fromElf->Crc(), hex.Firmware()->Crc());
    EXPECT_EQ(fromElf->Length(), hex.Firmware()->Length());
}

TEST(FirmwareFormats, MergedFilesKeepTheirOrderAndMayNotShareAnAddress) {
    FirmwarePtr app = FromHex(Lines({":020000041D00DD", ":0400000001020304F2", ":00000001FF"}));
    // Data before any address record lies at the bases a file starts from: the merge clears
    // them between files.
    FirmwarePtr config = FromSRecord("S3091D001000112233441F\n");
    std::string error;
    FirmwarePtr merged = MergeFirmware({app, config}, error);
    ASSERT_NE(merged, nullptr) << error;
    EXPECT_EQ(merged->Parts().size(), 2u);
    EXPECT_EQ(merged->Start(), 0x9D000000u);
    // From the first byte of app to the last of config: 0x1000 + 4, with the gap between them
    // counted.
    EXPECT_EQ(merged->Length(), 0x1004u);
    Bytes flash(FLASH_IMAGE_SIZE);
    merged->LayImage(flash.data());
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Bytes(flash.begin() + 0x1000, flash.begin() + 0x1004),
              (Bytes{0x11, 0x22, 0x33, 0x44}));
    // The end-of-file record of app is dropped, so a single one closes the merged records. The
    // zero upper address stands between the files, and config then sets its own.
    EXPECT_EQ(RecordLines(*merged),
              (std::vector<std::string>{":020000041D00DD", ":0400000001020304F2", ":020000040000FA",
                                        ":020000041D00DD", ":041000001122334442", ":00000001FF"}));
    // One shared byte, even with the same value, is refused with both names and the address.
    FirmwarePtr overlap = FromSRecord("S3061D00000304D5\n");
    ASSERT_NE(overlap, nullptr);
    EXPECT_EQ(MergeFirmware({app, config, overlap}, error), nullptr);
    EXPECT_NE(error.find("and 'test.srec' both give address 0x9D000003"), std::string::npos)
        << error;
}

TEST(FirmwareFormats, PlacedBytesGetTheirOwnImageAndCrc) {
    FirmwarePtr app = FromHex(Lines({":020000041D00DD", ":0400000001020304F2", ":00000001FF"}));
    std::string error;
    const uint8_t serial[4] = {0x78, 0x56, 0x34, 0x12};
    FirmwarePtr board = PlaceBytes(*app, 0x1D000100, serial, 4, error);
    ASSERT_NE(board, nullptr) << error;
    EXPECT_EQ(app->Length(), 4u); // the shared image is untouched
    EXPECT_EQ(board->Length(), 0x104u);
    Bytes flash(FLASH_IMAGE_SIZE);
    board->LayImage(flash.data());
    // The CRC covers the whole range, including the erased bytes between the end of app at 4 and
    // the placed bytes at 0x100.
    EXPECT_EQ(board->Crc(), Crc16(flash.data(), 0x104));
    EXPECT_EQ(Bytes(flash.begin() + 0x100, flash.begin() + 0x104), Bytes(serial, serial + 4));
    // The first two addresses overlap the four bytes of app, and the second shows that the 0x9D
    // form is accepted and that one shared byte is enough. 0x1D4FFFFE starts inside the window but
    // its four bytes run past the end.
    struct Case {
        uint32_t address;
        const char* reason;
    } cases[] = {
        {0x1D000002, "0x9D000002..0x9D000005 collides with"},
        {0x9D000003, "which writes 0x9D000003"},
        {0x1D4FFFFE, "outside the flash window"},
        {0x1FC00000, "outside the flash window"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlaceBytes(*app, c.address, serial, 4, error), nullptr) << c.address;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// SHA-256 from the system's library: the standard's own vectors, in one piece and in many.
TEST(FirmwareFormats, Sha256GivesTheStandardsDigests) {
    EXPECT_EQ(Sha256Text(Sha256Of("abc", 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Text(Sha256Of(nullptr, 0)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string a(1000000, 'a');
    CSha256 pieces;
    // 999 does not divide 1000000, so the last piece is a single byte, and the pieces do not line
    // up with SHA-256's 64-byte blocks: the object has to carry partial blocks from one Update to
    // the next.
    for (size_t at = 0; at < a.size(); at += 999)
        pieces.Update(a.data() + at, std::min<size_t>(999, a.size() - at));
    EXPECT_EQ(Sha256Text(pieces.Finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Two images with one CRC-16 (found by trying) are told apart by the image's SHA-256; a file's
// part carries the SHA-256 of the file's bytes, whatever its format.
TEST(FirmwareFormats, TheImageAndFileSha256TellApartWhatTheCrcCannot) {
    // Makes a three-byte data record at offset 0, lowest byte first. The sum starts at 3 for the
    // byte count, as address and type are 0. Value 0x010203 gives bytes 03 02 01 and sum 9, so the
    // checksum is 0xF7 and the line is ":03000000030201F7".
    auto record = [](uint32_t value) {
        uint8_t bytes[3] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)};
        unsigned sum = 3;
        char text[40];
        for (uint8_t b : bytes)
            sum += b;
        std::snprintf(text, sizeof text, ":03000000%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2],
                      (0x100 - (sum & 0xFF)) & 0xFF);
        return std::string(text);
    };
    // Maps each CRC to the first value that gave it. There are only 65536 CRCs, so a repeat must
    // come by the 65537th value, long before the loop's limit.
    std::map<uint16_t, uint32_t> seen;
    uint32_t first = 0, second = 0;
    for (uint32_t value = 0; value < (1u << 24); ++value) {
        uint8_t bytes[3] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)};
        // emplace leaves an existing entry alone, so when nothing was added, at points to the
        // earlier value with this CRC.
        auto [at, added] = seen.emplace(Crc16(bytes, 3), value);
        if (!added) {
            first = at->second;
            second = value;
            break;
        }
    }
    ASSERT_NE(first, second);
    const std::string texts[2] = {":020000041D00DD\n" + record(first) + "\n:00000001FF\n",
                                  ":020000041D00DD\n" + record(second) + "\n:00000001FF\n"};
    FirmwarePtr a = FromHex(texts[0]), b = FromHex(texts[1]);
    ASSERT_TRUE(a && b);
    // The image is longer than the three bytes compared above: the length rule makes it 3 + 3 = 6,
    // with erased bytes at the end. Equal CRCs stay equal when the same bytes are appended to
    // both, so the collision still holds.
    EXPECT_EQ(a->Crc(), b->Crc());
    EXPECT_NE(a->ImageSha256(), b->ImageSha256());
    // Of the range's bytes as the flash holds them, as its CRC is.
    Bytes flash(FLASH_IMAGE_SIZE);
    a->LayImage(flash.data());
    EXPECT_EQ(a->ImageSha256(), Sha256Of(flash.data(), a->Length()));
    EXPECT_EQ(a->Crc(), Crc16(flash.data(), a->Length()));
    CTempFile file(texts[1]);
    FirmwareRequest request;
    request.files = {file.Path()};
    FirmwareImage image;
    std::string error;
    ASSERT_TRUE(LoadFirmware(request, image, error)) << error;
    // Hashes the text of the hex file, line ends included, and not the flash bytes it describes.
    EXPECT_EQ(image.firmware->Parts().front().sha256,
              Sha256Text(Sha256Of(texts[1].data(), texts[1].size())));
}

namespace {

// A text file loaded as a run loads it.
struct Loaded {
    bool ok = false;
    FirmwareImage image;
    std::string error;
    explicit Loaded(const std::string& text) {
        CTempFile file(text);
        FirmwareRequest request;
        request.files = {file.Path()};
        ok = LoadFirmware(request, image, error);
        // Named without the temporary file's folder, as the cases give them.
        for (std::string& warning : image.warnings) {
            const size_t at = warning.find(file.Path());
            if (at != std::string::npos)
                warning.replace(at, file.Path().size(), "f");
        }
    }
};

// The ramp written twice: its second half once more with the same bytes.
std::string BaseLinesTwice() {
    return Lines({":020000041D00DD", ":10000000000102030405060708090A0B0C0D0E0F78",
                  ":10001000101112131415161718191A1B1C1D1E1F68",
                  ":10001000101112131415161718191A1B1C1D1E1F68", ":00000001FF"});
}

} // namespace

TEST(FirmwareFormats, WhereTwoRecordsWriteOneAddressTheImageHoldsTheLaterOnes) {
    // 0x00..0x1F at 0x9D000000 (the image of the CRC 0xD2FF), then records that write parts of
    // it again: with other bytes, with the same bytes, starting inside the record before.
    Bytes ramp = Ramp(32);
    Bytes rewritten = ramp;
    rewritten[4] = 0xAA, rewritten[5] = 0xBB; // :02000400AABB95 writes these
    Bytes shifted = ramp;
    shifted[0x1E] = 0x12, shifted[0x1F] = 0x34;
    struct Case {
        const char* name;
        std::string text;
        Bytes image;
        const char* warning; // nullptr: none
    } cases[] = {
        {"other bytes, later in the file",
         Lines({":020000041D00DD", ":10000000000102030405060708090A0B0C0D0E0F78",
                ":10001000101112131415161718191A1B1C1D1E1F68", ":02000400AABB95", ":00000001FF"}),
         rewritten,
         "'f': 0x9D000004..0x9D000005 written twice with different bytes (lines 2 and 4): the "
         "image keeps the later; a board programmed twice without an erase may hold neither"},
        {"the same bytes again", BaseLinesTwice(), ramp, nullptr},
        {"a record that starts inside the one before (a padded last word)",
         Lines({":020000041D00DD", ":10000000000102030405060708090A0B0C0D0E0F78",
                ":10001000101112131415161718191A1B1C1D1E1F68", ":02001E0012349A", ":00000001FF"}),
         shifted, "'f': 0x9D00001E..0x9D00001F written twice with different bytes (lines 3 and 4"},
        {"two places",
         Lines({":020000041D00DD", ":10000000000102030405060708090A0B0C0D0E0F78",
                ":10001000101112131415161718191A1B1C1D1E1F68", ":02000400AABB95", ":02001E0012349A",
                ":00000001FF"}),
         {},
         "(lines 2 and 4; 2 such places in all)"},
    };
    cases[3].image = rewritten;
    cases[3].image[0x1E] = 0x12, cases[3].image[0x1F] = 0x34;
    for (const Case& c : cases)
        for (const char* end : {"\n", "\r\n"}) {
            std::string text = c.text;
            if (std::strcmp(end, "\n") != 0)
                for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
                    text.replace(at, 1, "\r\n");
            Loaded f(text);
            ASSERT_TRUE(f.ok) << c.name << ": " << f.error;
            EXPECT_EQ(f.image.length, 0x20u) << c.name;
            EXPECT_EQ(f.image.crc, Crc16(c.image.data(), 0x20)) << c.name;
            Bytes flash(FLASH_IMAGE_SIZE);
            f.image.firmware->LayImage(flash.data());
            EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), flash.begin())) << c.name;
            std::string warnings;
            for (const std::string& w : f.image.warnings)
                warnings += w + "\n";
            if (c.warning)
                EXPECT_NE(warnings.find(c.warning), std::string::npos)
                    << c.name << ": " << warnings;
            else
                EXPECT_EQ(warnings.find("written twice"), std::string::npos) << warnings;
            EXPECT_EQ(f.image.firmware->Rewrites() > 0, c.warning != nullptr) << c.name;
        }
    // The same rule for an S-record file; its lines are counted from 1 as well.
    FirmwarePtr srec = FromSRecord("S3151D000000000102030405060708090A0B0C0D0E0F55\n"
                                   "S3151D000010101112131415161718191A1B1C1D1E1F45\n"
                                   "S3071D000004AABB72\n");
    ASSERT_NE(srec, nullptr);
    EXPECT_EQ(srec->Crc(), Crc16(rewritten.data(), 0x20));
    EXPECT_EQ(srec->Parts().front().layout.rewrites, 1u);
}

TEST(FirmwareFormats, LinesAreCountedFromOne) {
    // The first line of a file is line 1 in every message, the builder's as the check's.
    struct Case {
        const char* text;
        const char* said;
    } cases[] = {
        {"S3151D4FFFF8000102030405060708090A0B0C0D0E0F0F\n",
         "line 1 runs past the end of the flash window"},
        {"S3071D000000AABB76\nS3071D000000CCDD32\n",
         "0x9D000000..0x9D000001 written twice with different bytes (lines 1 and 2)"},
        {":020000041D4F8E\n:10FFF800000102030405060708090A0B0C0D0E0F81\n",
         "f:2: data 0x9D4FFFF8..0x9D500007 runs past the end"},
    };
    for (const Case& c : cases) {
        CTempFile file(c.text);
        FirmwareRequest request;
        request.files = {file.Path()};
        request.listFaults = false;
        FirmwareImage image;
        std::string error;
        LoadFirmware(request, image, error);
        std::string said = error;
        for (const std::string& w : image.warnings)
            said += "\n" + w;
        for (size_t at; (at = said.find(file.Path())) != std::string::npos;)
            said.replace(at, file.Path().size(), "f");
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

TEST(FirmwareFormats, TheImageTakenAsItComesIsTheImageLaid) {
    // info reads without keeping records, and then takes the CRC and digest as the data comes;
    // files that go back to an address are read again with the image laid. Either way the
    // range, CRC, digest and warnings are those of the file read with its records kept.
    const char* const texts[] = {
        // in address order, with a gap and a record of no bytes past the data
        ":020000041D00DD\n:0400000001020304F2\n:0400100005060708D2\n:00002000E0\n:00000001FF\n",
        // backwards
        ":020000041D00DD\n:0400100005060708D2\n:0400000001020304F2\n:00000001FF\n",
        // a record of no bytes below the data first, and one below the data after it
        ":020000041D00DD\n:00000200FE\n:0400080005060708DA\n:00000001FF\n",
        ":020000041D00DD\n:0400100005060708D2\n:0000000000\n:00000001FF\n",
        // written twice with other bytes, and alike
        ":020000041D00DD\n:0400000001020304F2\n:02000200AABB97\n:0400000001020304F2\n",
        // 0x1D... and 0x9D... are one address; boot flash and data below the window left out
        ":020000041D00DD\n:0400000001020304F2\n:020000049D005D\n:020002000909EA\n"
        ":020000041FC01B\n:0400000001020304F2\n:020000040000FA\n:0400000001020304F2\n",
        // S-record, backwards
        "S3091D00001005060708AF\nS3091D00000001020304CF\nS70500000000FA\n",
        // S-record in order with a gap
        "S3091D00000001020304CF\nS3091D00010005060708BE\nS70500000000FA\n",
    };
    for (const char* text : texts) {
        CTempFile file(text);
        FirmwareImage kept, taken;
        std::string error;
        FirmwareRequest request;
        request.files = {file.Path()};
        ASSERT_TRUE(LoadFirmware(request, kept, error)) << text << error;
        request.keepRecords = false;
        ASSERT_TRUE(LoadFirmware(request, taken, error)) << text << error;
        EXPECT_EQ(taken.start, kept.start) << text;
        EXPECT_EQ(taken.length, kept.length) << text;
        EXPECT_EQ(taken.crc, kept.crc) << text;
        EXPECT_EQ(taken.firmware->ImageSha256(), kept.firmware->ImageSha256()) << text;
        EXPECT_EQ(taken.warnings, kept.warnings) << text;
        EXPECT_EQ(taken.firmware->LineCount(), kept.firmware->LineCount()) << text;
        EXPECT_EQ(taken.firmware->Rewrites(), kept.firmware->Rewrites()) << text;
        Bytes flash(FLASH_IMAGE_SIZE);
        kept.firmware->LayImage(flash.data());
        EXPECT_EQ(kept.crc, Crc16(flash.data() + (kept.start - FLASH_IMAGE_BASE), kept.length))
            << text;
    }
}
