// Measures one worker loop turn's floor on this machine: the 1 ms sleep of the loop and one
// loopback round trip of a request to the simulator (a version request and its answer).
//   loop_floor ADDR:PORT [SAMPLES]
// Prints "sleep_us=N rtt_us=N" (medians).

#include "link/commands.h"
#include "link/frame_codec.h"
#include "platform/clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace tarvel;

namespace {

using Clock = std::chrono::steady_clock;

double MedianMicros(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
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
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(std::atoi(target.substr(colon + 1).c_str())));
    if (colon == std::string::npos ||
        inet_pton(AF_INET, target.substr(0, colon).c_str(), &peer.sin_addr) != 1 ||
        (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "loop_floor: a loopback ADDR:PORT is needed\n");
        return 2;
    }

    std::vector<double> sleeps;
    for (int k = 0; k < samples; ++k) {
        auto a = Clock::now();
        ClockSleep(1);
        sleeps.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t body[4] = {CMD_GET_VERSION};
    uint8_t frame[16];
    uint16_t length = 0;
    EncodeFrameInto(body, 1, frame, length);
    std::vector<double> trips;
    uint8_t answer[256];
    for (int k = 0; k < samples; ++k) {
        auto a = Clock::now();
        sendto(s, frame, length, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        if (recv(s, answer, sizeof answer, 0) <= 0)
            continue;
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    close(s);
    if (trips.empty()) {
        std::fprintf(stderr, "loop_floor: no answer from %s\n", target.c_str());
        return 1;
    }
    std::printf("sleep_us=%.0f rtt_us=%.0f\n", MedianMicros(sleeps), MedianMicros(trips));
    return 0;
}
