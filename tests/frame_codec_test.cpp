/*
 * Checks the CRC, the frame encoder and the receiving decoder, against fixed bytes and against
 * each other. A frame is SOH (0x01), the payload, its CRC with the low byte first, and EOT (0x04);
 * a DLE (0x10) goes before any byte between the two ends that equals one of these three. The
 * decoder takes blocks cut anywhere and keeps its state from one to the next. A complete frame
 * then blocks further input until PollReceive consumes it, so tests that need an idle decoder use
 * a new link.
 */
#include "core/engine/loader_link.h"
#include "core/protocol/frame_codec.h"
#include "loader_link_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarvel;

namespace {

// Besides returning the frame, this leaves the payload and its CRC, not yet escaped, in the link's
// command buffer.
Bytes Encode(CLoaderLink& link, const Bytes& payload) {
    return Access::Encode(link, payload);
}

// The test framework builds a new fixture for each test, so every test starts with a fresh
// decoder, while the blocks fed within one test continue each other.
class DecoderTest : public ::testing::Test {
protected:
    void Feed(const Bytes& block) { Access::Receive(link, block); }
    CLoaderLink link;
};

} // namespace

TEST(Crc16, EightBytesAtATimeEqualTheNibbleAlgorithm) {
    // The device's algorithm, a nibble a step, against the library's for every length to 100
    // and every start, over pseudo-random bytes.
    auto reference = [](const uint8_t* data, uint32_t length) {
        // Each entry is what one nibble leaves under the polynomial 0x1021, and entries combine by
        // XOR: entry 3 is 0x1021 ^ 0x2042 = 0x3063.
        static const uint16_t nibble[16] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5,
                                            0x60C6, 0x70E7, 0x8108, 0x9129, 0xA14A, 0xB16B,
                                            0xC18C, 0xD1AD, 0xE1CE, 0xF1EF};
        uint32_t r = 0;
        for (uint32_t k = 0; k < length; ++k) {
            // The high nibble goes first. The mask drops the bits shifted out of the 16-bit CRC,
            // as r is wider. For the byte 0x01 the first step leaves 0 and the second picks entry
            // 1, giving 0x1021.
            r = ((r << 4) ^ nibble[((r >> 12) ^ (data[k] >> 4)) & 0x0F]) & 0xFFFF;
            r = ((r << 4) ^ nibble[((r >> 12) ^ (data[k] & 0x0F)) & 0x0F]) & 0xFFFF;
        }
        return static_cast<uint16_t>(r);
    };
    uint8_t bytes[128];
    // A fixed seed repeats the same bytes in each run. The shift by 16 skips the generator's low
    // bits, which repeat after short periods.
    uint32_t v = 7;
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>((v = v * 1103515245u + 12345u) >> 16);
    // Eight starts shift the data through each offset within eight bytes, and the lengths leave
    // each possible rest of 0 to 7 bytes. The furthest read ends at 7 + 100 = 107, inside the
    // buffer.
    for (uint32_t start = 0; start < 8; ++start)
        for (uint32_t length = 0; length <= 100; ++length)
            ASSERT_EQ(Crc16(bytes + start, length), reference(bytes + start, length))
                << start << " " << length;
}

TEST(Crc16, KnownValues) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint8_t one[] = {0x01};
    // No bytes leave the start value 0, and the null pointer must not be read.
    EXPECT_EQ(Crc16(nullptr, 0), 0x0000);
    EXPECT_EQ(Crc16(check, 9), 0x31C3);
    EXPECT_EQ(Crc16(one, 1), 0x1021);
    uint8_t ramp[32];
    for (int k = 0; k < 32; ++k)
        ramp[k] = static_cast<uint8_t>(k);
    EXPECT_EQ(Crc16(ramp, 32), 0xD2FF);
}

// A second reference that goes bit by bit and uses no table. 257 bytes are 32 groups of eight and
// one byte over.
TEST(Crc16, MatchesBitwiseReference) {
    uint8_t data[257];
    for (int k = 0; k < 257; ++k)
        data[k] = static_cast<uint8_t>(k * 7 + 3);
    uint16_t r = 0;
    for (uint8_t b : data) {
        r ^= static_cast<uint16_t>(b << 8);
        // A set top bit is shifted out and replaced by the polynomial; a clear one only shifts.
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<uint16_t>(r & 0x8000 ? (r << 1) ^ 0x1021 : r << 1);
    }
    EXPECT_EQ(Crc16(data, sizeof data), r);
}

// The payload 0x01 has the CRC 0x1021, sent as 21 10. Both the payload byte and the 10 need a DLE,
// which gives 10 01 21 10 10 between the ends. For 0x02 the CRC is 0x2042, and nothing needs one.
TEST(EncodeFrame, KnownRequests) {
    CLoaderLink link;
    struct Case {
        Bytes payload, frame;
    } cases[] = {
        {{0x01}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
        {{0x02}, {0x01, 0x02, 0x42, 0x20, 0x04}},
        {{0x05}, {0x01, 0x05, 0xA5, 0x50, 0x04}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Encode(link, c.payload), c.frame);
    // The CRC bytes are appended to the command buffer before escaping.
    Encode(link, {0x01});
    EXPECT_EQ(Access::CommandBuffer(link)[1], 0x21);
    EXPECT_EQ(Access::CommandBuffer(link)[2], 0x10);
}

TEST(EncodeFrame, WorstCaseEscapingFitsTheFrame) {
    CLoaderLink link;
    // With every payload byte a DLE, each takes two places in the frame, the most that escaping
    // can add.
    Bytes payload(MAX_ENCODABLE_PAYLOAD, DLE);
    Bytes frame = Encode(link, payload);
    EXPECT_LE(frame.size(), TX_FRAME_SIZE);
    EXPECT_EQ(frame.front(), SOH);
    EXPECT_EQ(frame.back(), EOT);
    // A payload one longer is refused rather than overrunning the frame.
    EXPECT_TRUE(Encode(link, Bytes(MAX_ENCODABLE_PAYLOAD + 1, DLE)).empty());
}

TEST_F(DecoderTest, RoundTripsEveryEscapedValue) {
    CLoaderLink encoder;
    // Holds SOH, EOT and DLE as data, with two DLEs in a row at the end.
    Bytes payload = {0x03, 0x01, 0x04, 0x10, 0x00, 0xFF, 0x10, 0x10};
    Feed(Encode(encoder, payload));
    ASSERT_TRUE(Access::FrameComplete(link));
    EXPECT_EQ(Access::Payload(link), payload);
}

TEST_F(DecoderTest, VersionRequestFrame) {
    Feed({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04});
    ASSERT_TRUE(Access::FrameComplete(link));
    // The length counts the CRC's two bytes but not the escapes: 1 + 2 = 3.
    EXPECT_EQ(Access::RxLength(link), 3);
    EXPECT_EQ(Access::Payload(link), Bytes({0x01}));
}

// The first cut parts a DLE from its 0x01, which would restart the frame as an SOH if the escape
// were forgotten. The second falls inside the CRC's 10 10.
TEST_F(DecoderTest, DleAtEndOfBlockEscapesNextBlock) {
    Feed({0x01, 0x10});
    EXPECT_TRUE(Access::RxEscape(link));
    Feed({0x01, 0x21, 0x10});
    Feed({0x10, 0x04});
    ASSERT_TRUE(Access::FrameComplete(link));
    EXPECT_EQ(Access::Payload(link), Bytes({0x01}));
    EXPECT_FALSE(Access::RxEscape(link));
}

TEST_F(DecoderTest, DleBeforeOrdinaryByteStoresTheByteAlone) {
    Feed({0x01, 0x10, 0x41});
    EXPECT_EQ(Access::RxLength(link), 1);
}

// An SOH without a DLE throws away the three bytes gathered so far, so they enter neither the
// payload nor the CRC.
TEST_F(DecoderTest, SohInsideFrameRestarts) {
    Feed({0x01, 0x55, 0x66, 0x77, 0x01, 0x02, 0x42, 0x20, 0x04});
    ASSERT_TRUE(Access::FrameComplete(link));
    EXPECT_EQ(Access::Payload(link), Bytes({0x02}));
}

TEST_F(DecoderTest, BytesAfterCompleteFrameAreDropped) {
    Feed({0x01, 0x02, 0x42, 0x20, 0x04, 0x01, 0x05, 0xA5, 0x50, 0x04});
    ASSERT_TRUE(Access::FrameComplete(link));
    EXPECT_EQ(Access::Payload(link), Bytes({0x02}));
    // Nothing is taken while the frame waits to be consumed.
    Feed({0x01, 0x05, 0xA5, 0x50, 0x04});
    EXPECT_EQ(Access::Payload(link), Bytes({0x02}));
    Access::PollReceive(link); // consumed: dispatched by the poll
    EXPECT_FALSE(Access::FrameComplete(link));
    // The payload stays readable until the next SOH.
    EXPECT_EQ(Access::Payload(link), Bytes({0x02}));
}

TEST_F(DecoderTest, BadCrcThenValidFrame) {
    // The CRC's high byte is 0x21 instead of 0x20. The rejected frame must not keep the decoder
    // from taking the next one.
    Feed({0x01, 0x02, 0x42, 0x21, 0x04});
    EXPECT_FALSE(Access::FrameComplete(link));
    Feed({0x01, 0x02, 0x42, 0x20, 0x04});
    EXPECT_TRUE(Access::FrameComplete(link));
}

TEST_F(DecoderTest, ShortFramesNeverComplete) {
    // Bodies of 0, 1 and 2 bytes. The last would pass a bare CRC check, since the CRC of no bytes
    // is 0x0000, so the length has to rule it out.
    const Bytes cases[] = {{0x01, 0x04}, {0x01, 0x02, 0x04}, {0x01, 0x00, 0x00, 0x04}};
    for (const Bytes& c : cases) {
        Feed(c);
        EXPECT_FALSE(Access::FrameComplete(link)) << c.size();
    }
}

TEST_F(DecoderTest, GatherLimitAt253Bytes) {
    // The body is the payload and the CRC without escapes: 250 + 2 = 252 bytes still complete, one
    // more does not.
    for (uint16_t body : {252, 253}) {
        Bytes payload(body - 2, 0x20);
        payload[0] = 0x03;
        uint16_t crc = Crc16(payload.data(), static_cast<uint32_t>(payload.size()));
        Bytes frame;
        frame.reserve(body + 8);
        frame.push_back(SOH);
        for (uint8_t b : payload)
            frame.push_back(b);
        // Only the CRC can need escaping here, as the payload holds just 0x03 and 0x20.
        for (uint8_t b : {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)}) {
            if (b == SOH || b == EOT || b == DLE)
                frame.push_back(DLE);
            frame.push_back(b);
        }
        frame.push_back(EOT);
        CLoaderLink fresh;
        Access::Receive(fresh, frame);
        EXPECT_EQ(Access::FrameComplete(fresh), body == 252) << body;
    }
}

TEST_F(DecoderTest, EmptyBlockDoesNothing) {
    Feed({});
    EXPECT_EQ(Access::RxLength(link), 0);
    EXPECT_FALSE(Access::FrameComplete(link));
}

TEST_F(DecoderTest, FixtureFramesDecodeWhereverTheyAreSplit) {
    struct Case {
        const char* file;
        Bytes payload;
    } cases[] = {{"version_request.frame", {0x01}},
                 {"erase_request.frame", {0x02}},
                 {"run_request.frame", {0x05}}};
    for (const auto& c : cases) {
        std::string path = std::string(TEST_DATA_DIR) + "/" + c.file;
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        Bytes frame(64);
        frame.resize(std::fread(frame.data(), 1, frame.size(), f));
        std::fclose(f);
        // The first and last cuts make one block empty, and those between include the one right
        // after a DLE. An empty file fails at cut 0.
        for (size_t cut = 0; cut <= frame.size(); ++cut) {
            // A new link for each cut: the frame completed by the previous one would block this
            // one.
            CLoaderLink fresh;
            Access::Receive(fresh, Bytes(frame.begin(), frame.begin() + cut));
            Access::Receive(fresh, Bytes(frame.begin() + cut, frame.end()));
            ASSERT_TRUE(Access::FrameComplete(fresh)) << c.file << " cut at " << cut;
            EXPECT_EQ(Access::Payload(fresh), c.payload) << c.file;
        }
    }
}
