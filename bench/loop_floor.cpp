// Measures one worker loop turn's floor on this system, through the same socket and clock
// seams the engine uses (so the Windows build measures Winsock and its timer, under Wine too):
// the 1 ms pause of the loop, one loopback round trip of a request to the simulator (a version
// request and its answer), and a whole turn as a program frame costs it: send, pause 1 ms,
// receive the answer.
//   loop_floor ADDR:PORT [SAMPLES]
// Prints "sleep_us=N rtt_us=N turn_us=N" (medians).

#include "core/engine/commands.h"
#include "core/protocol/frame_codec.h"
#include "core/system/clock.h"
#include "core/transport/ipv4.h"
#include "core/transport/udp_socket_api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tarvel;

namespace {

using Clock = std::chrono::steady_clock;

double MedianMicros(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double Micros(Clock::time_point since) {
    return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: loop_floor ADDR:PORT [SAMPLES]\n");
        return 2;
    }
    std::string target = argv[1];
    int samples = argc > 2 ? std::atoi(argv[2]) : 500;
    size_t colon = target.find(':');
    uint32_t address = 0;
    if (colon == std::string::npos || !ParseDottedQuad(target.substr(0, colon).c_str(), address) ||
        (address & 0xFF) != 127) { // network byte order: the first octet is the lowest byte
        std::fprintf(stderr, "loop_floor: a loopback ADDR:PORT is needed\n");
        return 2;
    }
    const Ipv4Endpoint peer{address,
                            static_cast<uint16_t>(std::atoi(target.substr(colon + 1).c_str()))};

    std::vector<double> sleeps;
    for (int k = 0; k < samples; ++k) {
        auto a = Clock::now();
        ClockSleep(1);
        sleeps.push_back(Micros(a));
    }

    CUdpSocketApi& api = SystemUdpSocketApi();
    SocketHandle s = api.Socket();
    if (s == NO_SOCKET || !api.SetReceiveTimeout(s, 200)) {
        std::fprintf(stderr, "loop_floor: no socket\n");
        return 1;
    }
    uint8_t body[4] = {CMD_GET_VERSION};
    uint8_t frame[16];
    uint16_t length = 0;
    EncodeFrameInto(body, 1, frame, length);
    uint8_t answer[256];
    Ipv4Endpoint from{};
    std::vector<double> trips, turns;
    for (int k = 0; k < samples; ++k) {
        auto a = Clock::now();
        api.SendTo(s, frame, length, peer);
        if (api.ReceiveFrom(s, answer, sizeof answer, from, true) > 0)
            trips.push_back(Micros(a));
    }
    for (int k = 0; k < samples; ++k) {
        auto a = Clock::now();
        api.SendTo(s, frame, length, peer);
        ClockSleep(1);
        if (api.ReceiveFrom(s, answer, sizeof answer, from, true) > 0)
            turns.push_back(Micros(a));
    }
    api.CloseSocket(s);
    if (trips.empty() || turns.empty()) {
        std::fprintf(stderr, "loop_floor: no answer from %s\n", target.c_str());
        return 1;
    }
    std::printf("sleep_us=%.0f rtt_us=%.0f turn_us=%.0f\n", MedianMicros(sleeps),
                MedianMicros(trips), MedianMicros(turns));
    return 0;
}
