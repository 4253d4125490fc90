#include "image/hex_source.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// A chooser that answers like a user: a path, or a cancel.
class CScriptedChooser final : public CFileChooser {
public:
    bool ChooseOpenFile(const char* filter, std::string& path) override {
        lastFilter = filter;
        if (cancel)
            return false;
        path = next;
        return true;
    }
    std::string next;
    bool cancel = false;
    std::string lastFilter;
};

struct Loaded {
    explicit Loaded(const std::string& content) : file(content) {
        chooser.next = file.Path();
        source.SetFileChooser(&chooser);
        ok = source.LoadFile();
    }
    Bytes Next(uint16_t limit = 995) {
        uint8_t buffer[500];
        uint16_t n = source.ReadRecord(buffer, limit);
        return Bytes(buffer, buffer + n);
    }
    CTempFile file;
    CScriptedChooser chooser;
    CHexSource source;
    bool ok = false;
};

std::string TwentyFiveRecords(const char* end = "\n", bool finalEnd = true) {
    std::string text;
    for (int k = 0; k < 25; ++k) {
        int v = k;
        text += DataRecord(static_cast<uint16_t>(16 * k), 16, [&] { return v++; });
        if (k < 24 || finalEnd)
            text += end;
    }
    return text;
}

} // namespace

TEST(HexToBytes, ReadsPairsAsPercentX) {
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"0400000001020304F2\n", {0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF2}},
        {"00000001ff", {0x00, 0x00, 0x00, 0x01, 0xFF}},
        {"A\n", {0x0A}},
        {"1234A\n", {0x12, 0x34, 0x0A}},
        {"12345", {0x12, 0x34}}, // the last digit's pair meets the NUL
        {"G1Zz", {0x00, 0x00}},  // pairs not beginning with a digit store 0
        {"1G", {0x01}},          // a non-digit ends the number
        {"", {}},
    };
    for (const auto& c : cases) {
        uint8_t out[16] = {};
        uint16_t n = HexToBytes(c.text, out);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.text;
    }
}

TEST(HexSource, CountsAndYieldsTwentyFiveRecords) {
    for (const char* end : {"\n", "\r\n"})
        for (bool finalEnd : {true, false}) {
            Loaded f(TwentyFiveRecords(end, finalEnd));
            ASSERT_TRUE(f.ok);
            EXPECT_EQ(f.source.LineCount(), 25);
            EXPECT_EQ(f.chooser.lastFilter, "Hex File (*.hex)|*.hex|");
            EXPECT_TRUE(f.Next().empty()); // positioned at the end until a rewind
            ASSERT_TRUE(f.source.Rewind());
            for (int k = 0; k < 25; ++k) {
                Bytes r = f.Next();
                ASSERT_EQ(r.size(), 21u) << k;
                EXPECT_EQ(r[4], k);
            }
            EXPECT_EQ(f.source.RecordsRead(), 25);
            EXPECT_TRUE(f.Next().empty());
            EXPECT_TRUE(f.Next().empty());
            ASSERT_TRUE(f.source.Rewind());
            EXPECT_EQ(f.Next().size(), 21u);
            EXPECT_EQ(f.source.RecordsRead(), 1);
        }
}

TEST(HexSource, SkipsLinesThatAreNotRecords) {
    Loaded f(Lines({":00000001FF", "", "; comment", ":0400000001020304F2"}));
    f.source.Rewind();
    EXPECT_EQ(f.Next(), Bytes({0x00, 0x00, 0x00, 0x01, 0xFF}));
    EXPECT_TRUE(f.Next().empty());
    EXPECT_TRUE(f.Next().empty());
    EXPECT_EQ(f.source.RecordsRead(), 1);
    EXPECT_EQ(f.Next().size(), 9u);
    EXPECT_EQ(f.source.RecordsRead(), 2);
}

TEST(HexSource, EmptyAndBlankFiles) {
    Loaded empty("");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.source.LineCount(), 0);
    empty.source.Rewind();
    EXPECT_TRUE(empty.Next().empty());

    Loaded blank(std::string(1000, '\n'));
    EXPECT_EQ(blank.source.LineCount(), 1000);
    blank.source.Rewind();
    for (int k = 0; k < 1001; ++k)
        EXPECT_TRUE(blank.Next().empty());
    EXPECT_EQ(blank.source.RecordsRead(), 0);
}

TEST(HexSource, LongLinesAreTakenInPieces) {
    // 993 characters plus the line feed: read whole with the engine's limit of 995.
    std::string whole = ":" + std::string(992, 'A');
    // A line longer than that: its first piece is a record, the rest yields nothing.
    std::string longer = ":" + std::string(1500, 'B');
    Loaded f(whole + "\n" + longer + "\n:00000001FF\n");
    // 994 = 3 pieces of 254 and one of 232; 1502 = 5 of 254 and one of 232.
    EXPECT_EQ(f.source.LineCount(), 4 + 6 + 1);
    f.source.Rewind();
    Bytes first = f.Next();
    EXPECT_EQ(first.size(), 496u);
    EXPECT_EQ(first[0], 0xAA);
    EXPECT_EQ(f.Next().size(), 496u); // the first 994 characters of the longer line
    EXPECT_TRUE(f.Next().empty());    // its remaining 508, not beginning with ':'
    EXPECT_EQ(f.Next().size(), 5u);
}

TEST(HexSource, LineCountPieces) {
    struct Case {
        size_t characters; // before the line feed
        int lines;
    } cases[] = {{0, 1}, {253, 1}, {254, 2}, {507, 2}, {508, 3}};
    for (const auto& c : cases) {
        Loaded f(std::string(c.characters, 'x') + "\n");
        EXPECT_EQ(f.source.LineCount(), c.lines) << c.characters;
    }
}

TEST(HexSource, CancelKeepsTheOpenFile) {
    Loaded f(TwentyFiveRecords());
    f.source.Rewind();
    f.Next();
    f.chooser.cancel = true;
    EXPECT_FALSE(f.source.LoadFile());
    EXPECT_TRUE(f.source.IsOpen());
    Bytes second = f.Next();
    ASSERT_EQ(second.size(), 21u);
    EXPECT_EQ(second[4], 1); // the position is where it was
}

TEST(HexSource, FailedOpenLeavesNoFile) {
    Loaded f(TwentyFiveRecords());
    f.chooser.next = "/nonexistent/firmware.hex";
    EXPECT_FALSE(f.source.LoadFile());
    EXPECT_FALSE(f.source.IsOpen());
    EXPECT_FALSE(f.source.Rewind());
    EXPECT_TRUE(f.Next().empty());
    EXPECT_EQ(f.source.LineCount(), 25); // counters keep their values
    EXPECT_EQ(f.source.Path(), "/nonexistent/firmware.hex");
}

TEST(HexSource, HostileContentStaysInBounds) {
    std::string garbage;
    for (int k = 0; k < 200000; ++k)
        garbage += static_cast<char>((k * 7919) % 256);
    const std::string contents[] = {
        garbage,
        ":" + std::string(100000, 'F') + "\n:00000001FF\n",
        ":FF00000000" + std::string(40, '1') + "\n",
        ":1\n:123\n:ZZ\n:\n:\r\r\n\r",
        std::string(5000, '\r'),
    };
    for (const auto& content : contents) {
        Loaded f(content);
        ASSERT_TRUE(f.ok);
        f.source.Rewind();
        // Under the sanitizers this walks every line of the file without touching memory out of
        // bounds; each record yields at most what its destination holds.
        for (int k = 0; k < 300000; ++k)
            EXPECT_LE(f.Next().size(), 496u);
        uint32_t start = 0, length = 0;
        uint16_t crc = 0;
        f.source.BuildImage(start, length, crc);
        EXPECT_LE(uint64_t{start} + length, uint64_t{FLASH_IMAGE_END});
    }
}
