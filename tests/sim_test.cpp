/*
 * Drives the simulated device directly, with no socket or thread between. Send frames a payload
 * and hands it to Receive, and Collect decodes what the device answers and notes the delay asked
 * for. The tests then compare answers, counters and flash contents with what the command codes and
 * record bases call for.
 */
#include "core/engine/commands.h"
#include "core/image/hex_source.h"
#include "frame_helpers.h"
#include "sim/sim_device.h"

#include <gtest/gtest.h>

using namespace tarvel;

namespace {

struct Collect final : CSimDevice::CAnswerSink {
    // The delay is noted, not waited for, so a slow erase costs the test no time. Both lists grow
    // together: delays[k] belongs to answers[k].
    void Answer(const uint8_t* frame, size_t length, uint32_t delayMs) override {
        answers.push_back(FramePayload(std::vector<uint8_t>(frame, frame + length)));
        delays.push_back(delayMs);
    }
    std::vector<std::vector<uint8_t>> answers;
    std::vector<uint32_t> delays;
};

std::vector<uint8_t> Request(std::vector<uint8_t> payload) {
    // Requests and answers share one framing, so the answer helper serves here as well.
    return AnswerFrame(std::move(payload));
}

void Send(CSimDevice& device, const std::vector<uint8_t>& payload, Collect& sink) {
    auto frame = Request(payload);
    device.Receive(frame.data(), frame.size(), sink);
}

// Joins raw records behind the command byte. A record is length, offset high and low, type, data
// and a checksum byte.
std::vector<uint8_t> Program(std::initializer_list<std::vector<uint8_t>> records) {
    std::vector<uint8_t> payload = {CMD_PROGRAM};
    for (const auto& r : records)
        payload.insert(payload.end(), r.begin(), r.end());
    return payload;
}

} // namespace

TEST(SimDevice, AnswersEachCommandAsTheDeviceDoes) {
    CSimDevice device({3, 7, 250});
    Collect sink;
    Send(device, {CMD_GET_VERSION}, sink);
    Send(device, {CMD_ERASE}, sink);
    Send(device, Program({{0x00, 0x00, 0x00, 0x01, 0xFF}}), sink);
    Send(device, {CMD_RUN_APP}, sink);
    // Asks for 4 bytes from 0x9D000000 with a CRC field of 0. The answer carries the CRC the
    // device works out itself, here over erased bytes, since the program request held just an end
    // record.
    Send(device, {CMD_VERIFY, 0, 0, 0, 0x9D, 4, 0, 0, 0, 0, 0}, sink);
    // Five requests give four answers: CMD_RUN_APP is not answered and shows up in the counter
    // alone.
    ASSERT_EQ(sink.answers.size(), 4u);
    EXPECT_EQ(sink.answers[0], std::vector<uint8_t>({1, 3, 7}));
    EXPECT_EQ(sink.answers[1], std::vector<uint8_t>({2}));
    EXPECT_EQ(sink.delays[1], 250u);
    EXPECT_EQ(sink.answers[2], std::vector<uint8_t>({3}));
    const uint8_t erased[] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t crc = Crc16(erased, 4);
    EXPECT_EQ(sink.answers[3], std::vector<uint8_t>({4, uint8_t(crc & 0xFF), uint8_t(crc >> 8)}));
    EXPECT_EQ(device.Counters().runApplication, 1u);
}

TEST(SimDevice, LaysRecordsByTheirBases) {
    CSimDevice device;
    Collect sink;
    // Linear base 0x1D00 (bit 31 makes it 0x9D00xxxx), segment base, boot flash, out of window.
    Send(device,
         Program({{0x02, 0x00, 0x00, 0x04, 0x1D, 0x01, 0x00}, // linear 0x1D010000
                  {0x02, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0x00}, // 0x9D010010
                  {0x02, 0x00, 0x00, 0x04, 0x1F, 0xC0, 0x00}, // boot flash: ignored
                  {0x02, 0x00, 0x00, 0x00, 0x11, 0x22, 0x00},
                  {0x02, 0x00, 0x00, 0x02, 0x10, 0x00, 0x00}, // segment 0x10000: 0x80010000
                  {0x01, 0x00, 0x00, 0x00, 0x33, 0x00}}),
         sink);
    // A reference, so the later checks see the flash as it is after each further request. Index 0
    // stands for 0x9D000000.
    const auto& flash = device.Flash();
    EXPECT_EQ(flash[0x10010], 0xAA);
    EXPECT_EQ(flash[0x10011], 0xBB);
    // Just the two bytes above differ from 0xFF, which proves that the boot flash and segment
    // records left nothing anywhere in the window.
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<long>(flash.size() - 2));
    // Programming clears bits only; an erase sets everything back.
    Send(
        device,
        Program({{0x02, 0x00, 0x00, 0x04, 0x1D, 0x01, 0x00}, {0x01, 0x00, 0x10, 0x00, 0x0F, 0x00}}),
        sink);
    // 0xAA & 0x0F = 0x0A: bits already cleared stay cleared.
    EXPECT_EQ(flash[0x10010], 0x0A);
    Send(device, {CMD_ERASE}, sink);
    EXPECT_EQ(flash[0x10010], 0xFF);
}

TEST(SimDevice, RangeCrcOutsideTheWindowReadsErased) {
    CSimDevice device;
    const uint8_t erased[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Four bytes lie inside the window and four past its end, and all eight count as 0xFF.
    EXPECT_EQ(device.RangeCrc(FLASH_IMAGE_END - 4, 8), Crc16(erased, 8));
    EXPECT_EQ(device.RangeCrc(0, 8), Crc16(erased, 8));
}
