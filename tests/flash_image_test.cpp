#include "core/image/hex_source.h"
#include "core/protocol/frame_codec.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace tarvel;

namespace {

struct Image {
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    int32_t recordsRead = 0;
};

Image Build(const std::string& content) {
    CTempFile file(content);
    CHexSource source;
    EXPECT_TRUE(source.LoadPath(file.Path()));
    Image image;
    uint16_t returned = source.BuildImage(image.start, image.length, image.crc);
    EXPECT_EQ(returned, image.crc);
    image.recordsRead = static_cast<int32_t>(source.Firmware()->RecordCount());
    return image;
}

const char* const BASE_LINES[] = {":020000041D00DD", ":10000000000102030405060708090A0B0C0D0E0F78",
                                  ":10001000101112131415161718191A1B1C1D1E1F68", ":00000001FF"};

std::string BaseFile() {
    std::string text;
    for (const char* line : BASE_LINES)
        text += std::string(line) + "\n";
    return text;
}

} // namespace

TEST(BuildImage, ExamplesOfRangeAndCrc) {
    struct Case {
        std::string file;
        uint32_t start, length;
        uint16_t crc;
    } cases[] = {
        {BaseFile(), 0x9D000000, 0x20, 0xD2FF},
        {Lines({":020000041D00DD", ":03000000010203F7", ":00000001FF"}), 0x9D000000, 6, 0x4893},
        {Lines({":020000041D00DD", ":050002001122334455FA", ":00000001FF"}), 0x9D000000, 10,
         0xF75B},
        // Boot flash data changes nothing.
        {BaseFile() + Lines({":020000041FC01B", ":0400000001020304F2"}), 0x9D000000, 0x20, 0xD2FF},
        // Nor does data at 0xBD000000.
        {BaseFile() + Lines({":02000004BD003D", ":0400000001020304F2"}), 0x9D000000, 0x20, 0xD2FF},
        // No end-of-file record: the same image.
        {Lines({BASE_LINES[0], BASE_LINES[1], BASE_LINES[2]}), 0x9D000000, 0x20, 0xD2FF},
        // A record of no bytes still marks its address: the range reaches 0x9D00FFFE.
        {Lines({BASE_LINES[0], BASE_LINES[1], BASE_LINES[2], ":00FFFE0003", BASE_LINES[3]}),
         0x9D000000, 0x10000, 0},
        // A UTF-8 byte-order mark before the first record is not part of the file's text.
        {"\xEF\xBB\xBF" + BaseFile(), 0x9D000000, 0x20, 0xD2FF},
        // CR LF line ends read alike.
        {Lines({BASE_LINES[0], BASE_LINES[1], BASE_LINES[2], BASE_LINES[3]}, "\r\n"), 0x9D000000,
         0x20, 0xD2FF},
    };
    std::vector<uint8_t> zeroRecordRange(0x10000, 0xFF);
    for (int k = 0; k < 0x20; ++k)
        zeroRecordRange[k] = static_cast<uint8_t>(k);
    cases[6].crc = Crc16(zeroRecordRange.data(), 0x10000);
    for (const auto& c : cases) {
        Image image = Build(c.file);
        EXPECT_EQ(image.start, c.start) << c.file;
        EXPECT_EQ(image.length, c.length) << c.file;
        EXPECT_EQ(image.crc, c.crc) << c.file;
    }
}

TEST(BuildImage, LaterRecordOverwritesAndGapsAreErased) {
    Image image = Build(Lines({":020000041D00DD", ":0400000011111111B8", ":020000002222BA",
                               ":02000800333390", ":00000001FF"}));
    // Image: 22 22 11 11, then FF x4 gap, then 33 33; end 0x9D00000A -> length 10 + 2.
    const uint8_t expected[] = {0x22, 0x22, 0x11, 0x11, 0xFF, 0xFF,
                                0xFF, 0xFF, 0x33, 0x33, 0xFF, 0xFF};
    EXPECT_EQ(image.length, sizeof expected);
    EXPECT_EQ(image.crc, Crc16(expected, sizeof expected));
}

TEST(BuildImage, LengthRuleForEveryEndAlignment) {
    for (uint32_t end = 1; end <= 8; ++end) {
        int v = 0;
        Image image = Build(Lines({":020000041D00DD"}) +
                            DataRecord(0, static_cast<int>(end), [&] { return v++; }) + "\n");
        EXPECT_EQ(image.length, end + (end & 3)) << end;
    }
}

TEST(BuildImage, OneFirmwareServesManySourcesWithoutMovingTheirCursors) {
    CTempFile file(BaseFile());
    CHexSource source;
    ASSERT_TRUE(source.LoadPath(file.Path()));
    FirmwarePtr firmware = source.Firmware();
    EXPECT_EQ(firmware->RecordCount(), 4u);
    // The image is computed once: asking again reads nothing and counts no record.
    uint32_t s1, l1, s2, l2;
    uint16_t c1, c2;
    source.BuildImage(s1, l1, c1);
    source.BuildImage(s2, l2, c2);
    EXPECT_EQ(source.RecordsRead(), 0);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(c1, c2);
    // Two sources on one firmware each read it whole from their own cursor.
    CHexSource other;
    other.Use(firmware);
    ASSERT_TRUE(source.Rewind());
    ASSERT_TRUE(other.Rewind());
    uint8_t a[RECORD_BYTES_MAX], b[RECORD_BYTES_MAX];
    for (int k = 0; k < 4; ++k) {
        uint16_t n = source.ReadRecord(a, RECORD_LINE_LIMIT);
        ASSERT_EQ(other.ReadRecord(b, RECORD_LINE_LIMIT), n) << k;
        EXPECT_EQ(0, std::memcmp(a, b, n)) << k;
        if (k == 1) { // the other's cursor did not move with this one
            EXPECT_EQ(other.RecordsRead(), 2);
        }
    }
    EXPECT_EQ(source.ReadRecord(a, RECORD_LINE_LIMIT), 0);
    EXPECT_EQ(firmware.use_count(), 3);
}

TEST(BuildImage, NonRecordLinesAreSkippedWhereverTheyStand) {
    const std::string expected = BaseFile();
    Image whole = Build(expected);
    for (const std::string& file :
         {Lines({BASE_LINES[0], BASE_LINES[1], "", BASE_LINES[2], BASE_LINES[3]}),
          Lines({"", "# built by hand", BASE_LINES[0], BASE_LINES[1], "  ", BASE_LINES[2], "",
                 BASE_LINES[3], ""})}) {
        Image image = Build(file);
        EXPECT_EQ(image.length, 0x20u);
        EXPECT_EQ(image.crc, whole.crc);
        EXPECT_EQ(image.recordsRead, 4);
    }
}

TEST(BuildImage, LongRecordsAndTheRecordsAfterThemCount) {
    // One 200-byte record, then twenty 16-byte records: 0xC8 + 0x140 = 0x208 bytes.
    std::string file = Lines({":020000041D00DD"});
    int value = 0;
    file += DataRecord(0, 200, [&] { return value++; }) + "\n";
    for (int k = 0; k < 20; ++k)
        file += DataRecord(static_cast<uint16_t>(200 + 16 * k), 16, [&] { return value++; }) + "\n";
    file += ":00000001FF\n";
    Image image = Build(file);
    EXPECT_EQ(image.start, 0x9D000000u);
    EXPECT_EQ(image.length, 0x208u);
    std::vector<uint8_t> bytes(0x208);
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<uint8_t>(k);
    EXPECT_EQ(image.crc, Crc16(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

TEST(BuildImage, DataOutsideTheWindowIsLeftOut) {
    struct Case {
        const char* name;
        std::string file;
        uint32_t start, length;
    } cases[] = {
        // Both bases 0: address 0x80000000, below the window.
        {"below", Lines({":0400000001020304F2"}) + BaseFile(), 0x9D000000, 0x20},
        // Segment-addressed data lies below the window too.
        {"segment", Lines({":02000002F0000C", ":0400000001020304F2"}) + BaseFile(), 0x9D000000,
         0x20},
        // Starting past the window but below boot flash: ignored.
        {"above", BaseFile() + Lines({":020000041D508D", ":0400000001020304F2"}), 0x9D000000, 0x20},
        // 0x9CFFFFF8 + 16 bytes straddles the bottom: the 8 inside count from the window start.
        {"straddling bottom",
         Lines({":020000041CFFDF", ":10FFF800000102030405060708090A0B0C0D0E0F81"}), 0x9D000000, 8},
    };
    for (const auto& c : cases) {
        Image image = Build(c.file);
        EXPECT_EQ(image.start, c.start) << c.name;
        EXPECT_EQ(image.length, c.length) << c.name;
        EXPECT_LE(uint64_t{image.start} + image.length, uint64_t{FLASH_IMAGE_END}) << c.name;
    }
    // The bottom straddler lays its upper half at the window start.
    Image bottom = Build(Lines({":020000041CFFDF", ":10FFF800000102030405060708090A0B0C0D0E0F81"}));
    const uint8_t upper[] = {8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(bottom.crc, Crc16(upper, 8));
}

TEST(BuildImage, TopEndRangeNeverPassesTheWindow) {
    // End 0x9D4FFFFF: the length rule would add 3 more bytes past the window.
    Image image = Build(Lines({":020000041D4F8E", ":03FFFC00010203FC"}));
    EXPECT_EQ(image.start, 0x9D4FFFFCu);
    EXPECT_EQ(image.length, 4u);
}

TEST(BuildImage, FilesWithoutDataInTheWindow) {
    for (const std::string& content :
         {std::string(), Lines({":020000041FC01B", ":0400000001020304F2", ":00000001FF"})}) {
        Image image = Build(content);
        EXPECT_EQ(image.start, 0x9D000000u);
        EXPECT_EQ(image.length, 0u);
        EXPECT_EQ(image.crc, 0u);
    }
}

TEST(BuildImage, NoFileOpen) {
    CHexSource source;
    uint32_t start = 1, length = 1;
    uint16_t crc = 1;
    EXPECT_EQ(source.BuildImage(start, length, crc), 0);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 0u);
}

TEST(BuildImage, FixtureFiles) {
    struct Case {
        const char* file;
        uint32_t start, length;
        uint16_t crc;
        int32_t lines;
    } cases[] = {
        {"ramp32.hex", 0x9D000000, 0x20, 0xD2FF, 4},
        {"length6_crlf.hex", 0x9D000000, 6, 0x4893, 3},
        {"unaligned.hex", 0x9D000000, 10, 0xF75B, 3},
    };
    for (const auto& c : cases) {
        CHexSource source;
        ASSERT_TRUE(source.LoadPath(std::string(TEST_DATA_DIR) + "/" + c.file)) << c.file;
        EXPECT_EQ(source.LineCount(), c.lines) << c.file;
        uint32_t start, length;
        uint16_t crc;
        source.BuildImage(start, length, crc);
        EXPECT_EQ(start, c.start) << c.file;
        EXPECT_EQ(length, c.length) << c.file;
        EXPECT_EQ(crc, c.crc) << c.file;
    }
}

TEST(BuildImage, DamagedFixtureIsRefused) {
    // Three damaged records (lines 7, 8 and 9) among blank, boot-flash and upper-window lines.
    CHexSource source;
    EXPECT_FALSE(source.LoadPath(std::string(TEST_DATA_DIR) + "/odd_lines.hex"));
    ASSERT_EQ(source.Check().faultCount, 3u);
    EXPECT_EQ(source.Check().faults[0].line, 7u);
    EXPECT_EQ(source.Check().faults[1].line, 8u);
    EXPECT_EQ(source.Check().faults[2].kind, HexFaultKind::CountMismatch);
}
