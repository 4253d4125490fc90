// The UDP socket backend of this system, as the link uses it, against a device's socket on
// loopback: datagrams both ways, oversized and foreign ones dropped, a quiet read returning
// nothing, a closed link refusing to write. The same table runs on every system.

#include "core/engine/loader_link.h"
#include "core/transport/udp_link.h"
#include "engine_fakes.h"
#include "frame_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using namespace tarvel;

namespace {

struct DeviceSocket {
    explicit DeviceSocket(uint8_t lastOctet = 1) {
        socket = api.Socket();
        ok = socket != NO_SOCKET && api.SetReceiveTimeout(socket, 1000) &&
             api.Bind(socket, {Ipv4FromOctets(127, 0, 0, lastOctet), 0}) &&
             api.LocalEndpoint(socket, endpoint);
    }
    ~DeviceSocket() {
        if (socket != NO_SOCKET)
            api.CloseSocket(socket);
    }
    void Send(size_t length, uint8_t value, const Ipv4Endpoint& to) {
        std::vector<uint8_t> bytes(length, value);
        EXPECT_EQ(api.SendTo(socket, bytes.data(), bytes.size(), to), long(length));
    }
    CUdpSocketApi& api = SystemUdpSocketApi();
    SocketHandle socket = NO_SOCKET;
    Ipv4Endpoint endpoint;
    bool ok = false;
};

} // namespace

TEST(UdpSocketContract, TheLinkTakesOnlyWholeDatagramsFromItsDevice) {
    DeviceSocket device;
    ASSERT_TRUE(device.ok) << SystemUdpSocketApi().LastErrorText();
    CUdpLink link;
    ASSERT_EQ(link.Open(device.endpoint.port, device.endpoint.address), 1);

    // A request reaches the device, which learns where to answer.
    const uint8_t request[] = {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04};
    ASSERT_EQ(link.Write(request, sizeof request), long(sizeof request));
    uint8_t got[64];
    Ipv4Endpoint updater{};
    ASSERT_EQ(device.api.ReceiveFrom(device.socket, got, sizeof got, updater, true),
              long(sizeof request));
    EXPECT_EQ(updater.address, device.endpoint.address);

    uint8_t buffer[32];
    struct Case {
        const char* what;
        size_t length;
        bool fromDevice;
        uint16_t expected; // what Read gives back
    } cases[] = {
        {"an answer", 9, true, 9},
        {"a datagram longer than the buffer", 40, true, 0},
        {"a datagram from another address", 9, false, 0},
        {"an answer that fills the buffer", 32, true, 32},
    };
    DeviceSocket stranger(2); // 127.0.0.2
    ASSERT_TRUE(stranger.ok) << SystemUdpSocketApi().LastErrorText();
    // Wine tells every loopback sender as 127.0.0.1, whatever it is bound to: there a stranger
    // on loopback cannot be told apart, and its row is left out (Linux runs it).
    stranger.Send(1, 0, device.endpoint);
    Ipv4Endpoint seen{};
    ASSERT_EQ(device.api.ReceiveFrom(device.socket, got, sizeof got, seen, true), 1);
    const bool strangerShows = seen.address == stranger.endpoint.address;
    for (const auto& c : cases) {
        if (c.fromDevice) {
            device.Send(c.length, 0x5A, updater);
        } else if (strangerShows) {
            stranger.Send(c.length, 0x5A, updater);
        } else {
            std::printf("note: loopback senders are not told apart here; row '%s' left out\n",
                        c.what);
            continue;
        }
        EXPECT_EQ(link.Read(buffer, sizeof buffer), c.expected) << c.what;
    }
    // Nothing comes: a read gives back nothing (within its 10 ms bound; not timed here).
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0);
    link.Close();
    EXPECT_EQ(link.Write(request, sizeof request), SOCKET_FAILED);
}

TEST(UdpSocketContract, TheEngineConnectsOverTheSystemSocketAndClock) {
    // The worker's real loop (each turn a read of at most 10 ms and a 1 ms pause of the system
    // clock) against a device that answers the third version request.
    DeviceSocket device;
    ASSERT_TRUE(device.ok) << SystemUdpSocketApi().LastErrorText();
    CRecordingWindow window(SystemClock());
    CLoaderLink link;
    link.OpenLink(LINK_UDP, 0, 0, 0, 0, device.endpoint.port, device.endpoint.address, nullptr);
    ASSERT_TRUE(link.IsLinkOpen(LINK_UDP));
    link.StartWorker(&window);
    ASSERT_TRUE(link.SendCommand(CMD_GET_VERSION, 30, 50));
    uint8_t got[64];
    Ipv4Endpoint updater{};
    for (int request = 1; request <= 3; ++request) {
        long n = device.api.ReceiveFrom(device.socket, got, sizeof got, updater, true);
        ASSERT_GT(n, 0) << "request " << request;
        EXPECT_EQ(FramePayload(std::vector<uint8_t>(got, got + n)),
                  std::vector<uint8_t>{CMD_GET_VERSION});
    }
    std::vector<uint8_t> answer = AnswerFrame({CMD_GET_VERSION, 1, 2});
    EXPECT_EQ(device.api.SendTo(device.socket, answer.data(), answer.size(), updater),
              long(answer.size()));
    ASSERT_TRUE(window.WaitFor(1));
    link.StopWorker();
    link.CloseLink();
    auto notices = window.Notices();
    EXPECT_EQ(notices[0].message, WM_LINK_RESPONSE);
    EXPECT_EQ(notices[0].wParam, uintptr_t{CMD_GET_VERSION});
}
