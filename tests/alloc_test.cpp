// A whole flash over UDP with hostile traffic at the updater's socket: the engine's worker
// allocates nothing from its first notice to the end, and the traffic changes nothing.
// This binary counts the heap allocations of the worker thread with its own operator new.

#include "app/notify_window.h"
#include "core/engine/loader_link.h"
#include "core/image/hex_source.h"
#include "frame_helpers.h"
#include "sim/sim_server.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tarvel;

namespace {

std::atomic<std::thread::id> g_countedThread{};
std::atomic<uint64_t> g_countedAllocations{0};

void CountAllocation() {
    if (std::this_thread::get_id() == g_countedThread.load(std::memory_order_relaxed))
        g_countedAllocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void* operator new(size_t size) {
    CountAllocation();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// Records notices in a fixed ring, without allocating; the first one names the worker thread.
class CCountingWindow final : public CRequestListener {
public:
    void Answered(uint8_t code, intptr_t data) override { Post(WM_LINK_RESPONSE, code, data); }
    void Unanswered(uint8_t code) override { Post(WM_LINK_NO_RESPONSE, code, 0); }
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
        std::thread::id none{};
        g_countedThread.compare_exchange_strong(none, std::this_thread::get_id());
        std::lock_guard lock(m_mutex);
        m_ring[m_count++ % 16] = {message, wParam, lParam};
        m_ready.notify_all();
    }
    // Waits for the next notice (bounded); false on time-out.
    bool Next(uint32_t& message, uintptr_t& code, intptr_t& data, int timeoutMs = 20000) {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_taken < m_count; }))
            return false;
        const auto& n = m_ring[m_taken++ % 16];
        message = n.message;
        code = n.code;
        data = n.data;
        return true;
    }

private:
    struct Entry {
        uint32_t message;
        uintptr_t code;
        intptr_t data;
    };
    std::mutex m_mutex;
    std::condition_variable m_ready;
    Entry m_ring[16]{};
    size_t m_count = 0;
    size_t m_taken = 0;
};

int BoundSocket(const char* address) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    return s;
}

} // namespace

int* volatile g_sink; // keeps the compiler from eliding the allocations below

TEST(Hostile, TheCounterCounts) {
    std::atomic<bool> go{false};
    std::thread other([&] { // another thread's allocation is not counted
        while (!go.load())
            std::this_thread::yield();
        g_sink = new int(6);
        delete g_sink;
    });
    g_countedThread = std::this_thread::get_id();
    g_sink = new int(5);
    delete g_sink;
    go = true;
    other.join();
    g_countedThread = std::thread::id{};
    EXPECT_EQ(g_countedAllocations.load(), 1u);
    g_countedAllocations = 0;
}

TEST(Hostile, FlashUnderFloodAllocatesNothingInTheWorker) {
    std::string text = ":020000041D00DD\n";
    int v = 0;
    for (int k = 0; k < 800; ++k)
        text += DataRecord(static_cast<uint16_t>(16 * k), 16, [&] { return v++ * 13; }) + "\n";
    CTempFile file(text + ":00000001FF\n");

    CSimServer sim({}, {});
    std::string error;
    ASSERT_TRUE(sim.Bind("127.0.0.1", 0, error)) << error;
    sim.Start();

    CCountingWindow window;
    CLoaderLink link;
    ASSERT_TRUE(link.HexSource().LoadPath(file.Path()));
    link.OpenLink(LINK_UDP, 0, 0, 0, 0, sim.Port(), htonl(INADDR_LOOPBACK), nullptr);
    link.StartWorker(&window);

    uint32_t message;
    uintptr_t code;
    intptr_t data;
    link.SendCommand(CMD_GET_VERSION, 30, 200);
    ASSERT_TRUE(window.Next(message, code, data));
    ASSERT_EQ(code, CMD_GET_VERSION);
    sockaddr_in updater = sim.LastClient();
    ASSERT_EQ(updater.sin_family, AF_INET);

    // From another loopback address: well-formed answers and noise. From the device's address
    // but another socket: datagrams too large for the receive buffer. Bounded in count and rate.
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> flooded{0};
    std::thread flood([&] {
        int impostor = BoundSocket("127.0.0.2");
        int oversize = BoundSocket("127.0.0.1");
        std::mt19937 random(7);
        std::vector<std::vector<uint8_t>> answers = {AnswerFrame({CMD_PROGRAM}),
                                                     AnswerFrame({CMD_ERASE}),
                                                     AnswerFrame({CMD_VERIFY, 0x12, 0x34})};
        uint8_t big[1400];
        for (int k = 0; k < 20000 && !stop.load(); ++k) {
            const auto& answer = answers[k % answers.size()];
            sendto(impostor, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&updater),
                   sizeof updater);
            size_t bigLength = 246 + random() % (sizeof big - 246);
            for (size_t b = 0; b < bigLength; ++b)
                big[b] = static_cast<uint8_t>(random());
            big[0] = SOH;
            sendto(oversize, big, bigLength, 0, reinterpret_cast<sockaddr*>(&updater),
                   sizeof updater);
            flooded += 2;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        close(impostor);
        close(oversize);
    });

    link.SendCommand(CMD_ERASE, 3, 5000);
    ASSERT_TRUE(window.Next(message, code, data));
    EXPECT_EQ(code, CMD_ERASE);
    link.SendCommand(CMD_PROGRAM, 3, 500);
    ASSERT_TRUE(window.Next(message, code, data));
    EXPECT_EQ(message, WM_LINK_RESPONSE);
    EXPECT_EQ(code, CMD_PROGRAM);
    link.SendCommand(CMD_VERIFY, 3, 5000);
    ASSERT_TRUE(window.Next(message, code, data));
    EXPECT_EQ(code, CMD_VERIFY);
    uint16_t deviceCrc = static_cast<uint16_t>(ResponseByte(data, 0) | ResponseByte(data, 1) << 8);
    EXPECT_EQ(deviceCrc, link.GetImageCrc());
    stop = true;
    flood.join();
    link.StopWorker();
    sim.Stop();

    EXPECT_GT(flooded.load(), 100u);
    EXPECT_EQ(g_countedAllocations.load(), 0u);
    // No frame was resent: nothing from the flood reached the decoder.
    EXPECT_EQ(sim.Device().Counters().programFrames, (801u + 10) / 11);
    EXPECT_EQ(sim.Device().Counters().erases, 1u);
}
