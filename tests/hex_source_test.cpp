#include "core/image/hex_source.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace tarvel;

using Bytes = std::vector<uint8_t>;

namespace {

struct Loaded {
    explicit Loaded(const std::string& content) : file(content) {
        ok = source.LoadPath(file.Path());
    }
    Bytes Next(uint16_t limit = 995) {
        uint8_t buffer[500];
        uint16_t n = source.ReadRecord(buffer, limit);
        return Bytes(buffer, buffer + n);
    }
    CTempFile file;
    CHexSource source;
    bool ok = false;
};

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
    // Blank lines, comments and whitespace are skipped wherever they stand; only the end of the
    // file yields nothing.
    Loaded f(Lines({"", ":00000001FF", "", "; comment", "   ", ":0400000001020304F2", ""}));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.source.LineCount(), 7);
    f.source.Rewind();
    EXPECT_EQ(f.Next(), Bytes({0x00, 0x00, 0x00, 0x01, 0xFF}));
    EXPECT_EQ(f.source.RecordsRead(), 1);
    EXPECT_EQ(f.Next().size(), 9u);
    EXPECT_EQ(f.source.RecordsRead(), 2);
    EXPECT_TRUE(f.Next().empty());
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

TEST(HexSource, LongLinesAreReadWholeOrSkippedWhole) {
    // A record of 255 data bytes (521 characters) is read whole. A comment longer than any
    // read is skipped whole.
    std::string longest = DataRecord(0, 255, [v = 0]() mutable { return v++; });
    std::string comment = "#" + std::string(993, ' ') + "x00000001FF" + std::string(1500, 'x');
    Loaded f(longest + "\n" + comment + "\n:00000001FF\n");
    ASSERT_TRUE(f.ok);
    // 522 = 2 pieces of 254 and one of 14; 2506 = 9 of 254 and one of 220.
    EXPECT_EQ(f.source.LineCount(), 3 + 10 + 1);
    f.source.Rewind();
    Bytes first = f.Next();
    ASSERT_EQ(first.size(), 260u);
    EXPECT_EQ(first[0], 0xFF);
    EXPECT_EQ(first[4 + 254], 254);
    EXPECT_EQ(f.Next().size(), 5u);
    EXPECT_TRUE(f.Next().empty());
    EXPECT_EQ(f.source.RecordsRead(), 2);
}

TEST(HexSource, DamagedRecordsAreRefusedWithTheirLine) {
    const std::string good = ":10000000000102030405060708090A0B0C0D0E0F78";
    struct Case {
        const char* name;
        std::string line;
        HexFaultKind kind;
        uint32_t value;
    } cases[] = {
        {"flipped checksum digit", ":10000000000102030405060708090A0B0C0D0E0F79",
         HexFaultKind::BadChecksum, 0x79},
        {"flipped data digit", ":10000000000102030405060708090A0B0C0D0E1F78",
         HexFaultKind::BadChecksum, 0x78},
        {"odd digit count", ":10000000000102030405060708090A0B0C0D0E0F7",
         HexFaultKind::OddDigitCount, 41},
        {"byte count larger than the line", ":11000000000102030405060708090A0B0C0D0E0F77",
         HexFaultKind::CountMismatch, 0x11},
        {"byte count smaller than the line", ":0F000000000102030405060708090A0B0C0D0E0F79",
         HexFaultKind::CountMismatch, 0x0F},
        {"record type 7", ":00000007F9", HexFaultKind::BadType, 7},
        {"non-hex character", ":10000000000102030405060708090A0B0C0D0E0G78",
         HexFaultKind::NotHexDigit, 'G'},
        {"colon alone", ":", HexFaultKind::TooShort, 0},
        {"trailing blank", good + " ", HexFaultKind::NotHexDigit, ' '},
        {"record too long to read", ":" + std::string(1200, '0'), HexFaultKind::LineTooLong, 1201},
    };
    for (const auto& c : cases) {
        Loaded f(Lines({":020000041D00DD", "", good.c_str(), c.line.c_str(), ":00000001FF"}));
        EXPECT_FALSE(f.ok) << c.name;
        EXPECT_FALSE(f.source.IsOpen()) << c.name; // nothing of it can be programmed or verified
        const HexCheck& check = f.source.Check();
        ASSERT_EQ(check.faultCount, 1u) << c.name;
        EXPECT_EQ(check.faults[0].line, 4u) << c.name;
        EXPECT_EQ(check.faults[0].kind, c.kind) << c.name;
        EXPECT_EQ(check.faults[0].value, c.value) << c.name;
        char what[160];
        EXPECT_GT(std::strlen(DescribeHexFault(check.faults[0], what, sizeof what)), 10u);
    }
    char what[160];
    HexFault checksum{4, HexFaultKind::BadChecksum, 0x79, 0x78};
    EXPECT_STREQ(DescribeHexFault(checksum, what, sizeof what),
                 "checksum 0x79 is wrong: the record's bytes sum to zero with 0x78");
}

TEST(HexSource, FilesThatCannotBeFlashedAreRefusedWithTheirLine) {
    const std::string good = ":10000000000102030405060708090A0B0C0D0E0F78";
    struct Case {
        const char* name;
        std::string text;
        HexFaultKind kind;
        uint32_t line, value, detail;
    } cases[] = {
        // Skipping such a line would drop its data without a word.
        {"record behind blanks", Lines({":020000041D00DD", ("  " + good).c_str()}),
         HexFaultKind::LeadingBlanks, 2, 2, 0},
        {"record behind a tab", Lines({":020000041D00DD", ("\t" + good).c_str()}),
         HexFaultKind::LeadingBlanks, 2, 1, 0},
        // 0x9D4FFFF8 + 16 bytes: the device cannot hold its upper half.
        {"data past the program flash",
         Lines({":020000041D4F8E", ":10FFF800000102030405060708090A0B0C0D0E0F81"}),
         HexFaultKind::PastFlashEnd, 2, 0x9D4FFFF8, 0x9D500008},
        {"cut inside the last record", Lines({":020000041D00DD"}) + good.substr(0, 15),
         HexFaultKind::Truncated, 2, 7, 21},
        {"cut after an odd digit", Lines({":020000041D00DD"}) + good.substr(0, 14),
         HexFaultKind::Truncated, 2, 6, 21},
    };
    for (const auto& c : cases) {
        Loaded f(c.text);
        EXPECT_FALSE(f.ok) << c.name;
        const HexCheck& check = f.source.Check();
        ASSERT_EQ(check.faultCount, 1u) << c.name;
        EXPECT_EQ(check.faults[0].kind, c.kind) << c.name;
        EXPECT_EQ(check.faults[0].line, c.line) << c.name;
        EXPECT_EQ(check.faults[0].value, c.value) << c.name;
        EXPECT_EQ(check.faults[0].detail, c.detail) << c.name;
    }
    char what[160];
    HexFault cut{2, HexFaultKind::Truncated, 7, 21};
    EXPECT_NE(std::strstr(DescribeHexFault(cut, what, sizeof what), "truncated"), nullptr);
    // Blank lines, blanks before a comment and data that ends on the window's last byte load.
    Loaded fine(Lines({":020000041D4F8E", "   ", "  # comment", ":04FFFC0001020304F7"}));
    EXPECT_TRUE(fine.ok);
    EXPECT_EQ(fine.source.Check().recordLines, 2u);
    EXPECT_FALSE(fine.source.Check().endOfFileSeen);
}

TEST(HexSource, NoLineThatCouldHoldARecordIsSkippedUnseen) {
    // What shows nothing but stands before a ':' (a byte-order mark of a second file joined with
    // cat, a form feed, a Ctrl-Z mid-file, a no-break space, a byte that is no UTF-8) makes the
    // line a fault that names it; the file is refused.
    const std::string record = ":0400000001020304F2";
    struct Case {
        std::string prefix;
        const char* named;
    } cases[] = {
        {"\xEF\xBB\xBF", "a byte-order mark"},
        {"\x0C", "0x0C"},
        {"\x0B", "0x0B"},
        {"\x1A", "0x1A"},
        {"\xC2\xA0", "U+00A0"},
        {" \xC2\xA0", "U+00A0"},
        {"\xE2\x80\x8B", "U+200B"},
        {"\xFF", "0xFF"},
        {"\xEF\xBB\xBF" + std::string(1200, ' '), "a byte-order mark"},
    };
    for (const auto& c : cases) {
        Loaded f(Lines({":020000041D00DD", (c.prefix + record).c_str(), ":00000001FF"}));
        EXPECT_FALSE(f.ok) << c.named;
        const HexCheck& check = f.source.Check();
        ASSERT_EQ(check.faultCount, 1u) << c.named;
        EXPECT_EQ(check.faults[0].kind, HexFaultKind::HiddenRecord) << c.named;
        EXPECT_EQ(check.faults[0].line, 2u) << c.named;
        char what[200];
        EXPECT_EQ(std::string(DescribeHexFault(check.faults[0], what, sizeof what))
                      .rfind(std::string(c.named) + " stands before the ':'", 0),
                  0u)
            << what;
    }
    // The only bytes skipped without a word: a byte-order mark that starts the file, and a
    // Ctrl-Z on the file's last line.
    for (const char* end : {"\n", "\r\n"}) {
        Loaded f("\xEF\xBB\xBF" + Lines({":020000041D00DD", record.c_str(), ":00000001FF"}, end) +
                 "\x1A");
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.source.Check().skippedLines, 0u);
        Loaded ended(Lines({":020000041D00DD", record.c_str(), ":00000001FF", "\x1A"}, end));
        ASSERT_TRUE(ended.ok);
        EXPECT_EQ(ended.source.Check().skippedLines, 0u);
    }
    // Blanks alone before the ':', however many, name themselves.
    Loaded behindBlanks(
        Lines({":020000041D00DD", (std::string(1200, ' ') + record).c_str(), ":00000001FF"}));
    ASSERT_FALSE(behindBlanks.ok);
    EXPECT_EQ(behindBlanks.source.Check().faults[0].kind, HexFaultKind::LeadingBlanks);
    EXPECT_EQ(behindBlanks.source.Check().faults[0].value, 1200u);
    // A line that shows anything else first is a comment or a title, whatever it holds further
    // on, colons and records included: skipped, and the first kept for the warning.
    Loaded comments(Lines({"# $Id: tarvel-boot.hex,v 1.1 2002/04/12 00:28:21 tarvel Exp $",
                           "# see http://www.example.org/boot: 10:20", ":020000041D00DD",
                           ("x" + record).c_str(), ("#" + std::string(1200, ' ') + record).c_str(),
                           "Title: \xFC"
                           "berpr\xFC"
                           "ft",
                           record.c_str(), ":00000001FF"}));
    ASSERT_TRUE(comments.ok);
    EXPECT_EQ(comments.source.Check().skippedLines, 5u);
    EXPECT_EQ(comments.source.Check().firstSkippedLine, 1u);
    EXPECT_EQ(comments.source.Check().firstSkippedValue, uint32_t{'#'});
    EXPECT_EQ(comments.source.Check().recordLines, 3u);
    // Other lines are skipped as before, and the first that is not blank is kept for a warning.
    Loaded commented(Lines({"", "   ", ":020000041D00DD", "\x1A", "; built by hand", "\xC2\xA0note",
                            record.c_str(), ":00000001FF"}));
    ASSERT_TRUE(commented.ok);
    EXPECT_EQ(commented.source.Check().skippedLines, 3u);
    EXPECT_EQ(commented.source.Check().firstSkippedLine, 4u);
    EXPECT_EQ(commented.source.Check().firstSkippedValue, 0x1Au);
    EXPECT_EQ(commented.source.Check().firstSkippedForm, CharacterForm::Byte);
}

TEST(HexSource, AnyRunOfCarriageReturnsBeforeALineFeedEndsTheLine) {
    // CR CR LF (a file converted twice) reads as LF in the check, the records and the image; a
    // run of CRs split across the reader's chunks too. CRs that no LF follows stay characters.
    const std::string plain = TwentyFiveRecords();
    Loaded reference(plain);
    ASSERT_TRUE(reference.ok);
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    reference.source.BuildImage(start, length, crc);
    std::string filler = "#" + std::string((1 << 16) - 3, 'x'); // ends at the first chunk's end
    for (const std::string& content : {TwentyFiveRecords("\r\r\n"), filler + "\r\r\r\n" + plain,
                                       filler + std::string(70000, '\r') + "\n" + plain}) {
        Loaded f(content);
        ASSERT_TRUE(f.ok);
        uint32_t s = 0, l = 0;
        uint16_t c = 0;
        f.source.BuildImage(s, l, c);
        EXPECT_EQ(c, crc);
        EXPECT_EQ(l, length);
        f.source.Rewind();
        reference.source.Rewind();
        for (int k = 0; k < 26; ++k)
            ASSERT_EQ(f.Next(), reference.Next()) << k;
    }
    Loaded stray(Lines({":020000041D00DD", ":0400000001020304F2\r\rx"}));
    EXPECT_FALSE(stray.ok); // not a line end: the record holds characters that are no digits
}

TEST(HexSource, ASnapshotKeepsTheBytesThatWereChecked) {
    Loaded f(TwentyFiveRecords());
    f.source.SetSnapshot(true);
    ASSERT_TRUE(f.source.LoadPath(f.file.Path()));
    uint32_t start = 0, length = 0;
    uint16_t before = 0, after = 0;
    f.source.BuildImage(start, length, before);
    // Rewritten in place, as a build that truncates and writes its output does.
    FILE* out = std::fopen(f.file.Path().c_str(), "wb");
    std::fputs(":020000041D00DD\n:0400000001020304F2\n", out);
    std::fclose(out);
    f.source.BuildImage(start, length, after);
    EXPECT_EQ(after, before);
    f.source.Rewind();
    EXPECT_EQ(f.Next().size(), 21u);
}

TEST(HexSource, CheckKeepsTenFaultsAndCountsTheRest) {
    std::string text;
    for (int k = 0; k < 25; ++k)
        text += ":00000001FE\n"; // every checksum wrong
    Loaded f(text + ":00000001FF\n");
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.source.Check().faultCount, 25u);
    EXPECT_EQ(f.source.Check().Kept(), 10);
    EXPECT_EQ(f.source.Check().faults[9].line, 10u);
    // A good file loaded next clears the check.
    CTempFile good(":00000001FF\n");
    EXPECT_TRUE(f.source.LoadPath(good.Path()));
    EXPECT_TRUE(f.source.Check().Ok());
}

TEST(HexSource, LineCountPieces) {
    struct Case {
        size_t characters; // before the line feed
        int lines;
    } cases[] = {{0, 1}, {253, 1}, {254, 2}, {507, 2}, {508, 3}, {2500, 10}};
    for (const auto& c : cases) {
        Loaded f(std::string(c.characters, 'x') + "\n");
        EXPECT_EQ(f.source.LineCount(), c.lines) << c.characters;
    }
}

TEST(HexSource, FailedOpenLeavesNoFile) {
    Loaded f(TwentyFiveRecords());
    EXPECT_FALSE(f.source.LoadPath("/nonexistent/firmware.hex"));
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
        "#" + std::string(100000, ':') + "\n" + std::string(3000, '\n'),
    };
    for (const auto& content : contents) {
        Loaded f(content);
        // Under the sanitizers this walks every line of the file without touching memory out of
        // bounds; each record yields at most what its destination holds. A damaged file is
        // refused by the check, which keeps at most ten faults.
        EXPECT_LE(f.source.Check().Kept(), HEX_CHECK_MAX_FAULTS);
        if (!f.ok)
            continue;
        f.source.Rewind();
        for (int k = 0; k < 300000; ++k)
            EXPECT_LE(f.Next().size(), 496u);
        uint32_t start = 0, length = 0;
        uint16_t crc = 0;
        f.source.BuildImage(start, length, crc);
        EXPECT_LE(uint64_t{start} + length, uint64_t{FLASH_IMAGE_END});
    }
}
