// The real engine, the real UDP link and the simulator on 127.0.0.1.

#include "board/board_job.h"
#include "cli/human_session.h"
#include "core/engine/loader_link.h"
#include "core/engine/request_waiter.h"
#include "core/image/hex_source.h"
#include "core/session/target_lock.h"
#include "frame_helpers.h"
#include "link_fakes.h"
#include "sim/sim_server.h"
#include "sim_fixtures.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <pty.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarvel;

namespace {

// The address comes back in network byte order, the form that sin_addr.s_addr holds, so a caller
// passes it on as it is. Ports are handled the other way round here: CUdpLink::Open is given the
// port in host order, after ntohs.
uint32_t Ipv4Loopback() {
    return htonl(INADDR_LOOPBACK);
}

// A firmware of many frames: two 64 KiB pages, a gap, odd record sizes, boot flash data.
// firstFrom..0x10000 in the page 0x1D00, 0..secondTo in the page 0x1D01.
std::string Firmware(unsigned seed = 1, unsigned firstFrom = 0xC000, unsigned secondTo = 0x1800) {
    // The text depends on the arguments alone, so two calls with the same seed and bounds give the
    // same file. That lets a test build the firmware once for the flasher and again for its own
    // expectation, and lets different seeds stand for different firmwares.
    std::string text;
    unsigned value = seed;
    // A linear congruential step modulo 2^32; the unsigned overflow is defined and wanted. The
    // upper 16 bits are handed out because the low bits of such a generator repeat after very
    // short periods. The state runs on over all records, so a change of the bounds also changes
    // the bytes of later records.
    auto next = [&] { return (value = value * 1103515245u + 12345u) >> 16; };
    for (unsigned upper : {0x1D00u, 0x1D01u}) {
        char line[32];
        // The checksum of a base record is the two's complement of the sum of its bytes: length 2,
        // type 4 and the two halves of the page. For 0x1D00 this is 2 + 4 + 0x1D + 0 = 0x23, which
        // gives 0xDD; for 0x1D01 it is 0x24 and 0xDC. The outer mask below turns a result of 0x100
        // into 0.
        unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
        std::snprintf(line, sizeof line, ":02000004%04X%02X\n", upper,
                      (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
        // The offset is a 32-bit value on purpose: the first page ends at 0x10000, which a 16-bit
        // counter would never reach. With the default bounds the pages get 0x4000 / 16 = 1024 and
        // 0x1800 / 16 = 384 records.
        for (unsigned offset = upper == 0x1D00 ? firstFrom : 0;
             offset < (upper == 0x1D00 ? 0x10000u : secondTo); offset += 16)
            text += DataRecord(static_cast<uint16_t>(offset), 16, next) + "\n";
    }
    // An odd record past the data (so that no address is written twice), and a boot flash word
    // the image leaves out with a warning.
    if (secondTo > 0x2000)
        text += ":020000041D02DB\n";
    // Thirteen bytes at an odd offset exercise the handling of unaligned data. By default they
    // fill 0x2003..0x200F of page 0x1D01, behind a gap from 0x1800. When the second page is filled
    // beyond 0x2000, the base record above has already moved them to page 0x1D02.
    text += DataRecord(secondTo > 0x2000 ? 0x0003 : 0x2003, 13, next) + "\n";
    // The four boot flash bytes lie at 0x1FC00000. The end-of-file record must stay last: several
    // tests cut the text at its last occurrence to get a file without one.
    text += ":020000041FC01B\n:0400000001020304F2\n:00000001FF\n";
    return text;
}

// bench/fault_matrix.sh's harsh mix, on every request kind.
SimFaults HarshFaults(uint64_t seed) {
    // The codes mask is left at its default here, while tests that want faults on programming
    // alone set it to 1u << CMD_PROGRAM. A delay of 600 ms is longer than the 500 ms a program
    // request waits, so a delayed answer arrives when the request has already been sent again.
    return {.seed = seed,
            .dropRequest = 0.1,
            .dropAnswer = 0.1,
            .duplicate = 0.05,
            .corrupt = 0.05,
            .delay = 0.05,
            .delayMs = 600,
            .split = 0.1,
            .noise = 0.05};
}

// Builds the options for RunDeviceCommand, which runs inside the test process, with exactly one
// UDP target. The default target supplies the fields that the address does not set. An address
// that does not parse is recorded as a failure, but the function still returns, since a helper
// with a return value cannot use ASSERT.
CliOptions FlashOptions(CliCommand command, const std::string& file, const std::string& target) {
    CliOptions options;
    options.command = command;
    options.file = file;
    options.quiet = true;
    DeviceTarget udp = DeviceTarget::Default();
    EXPECT_TRUE(ParseUdpTarget(target, udp.udpAddress, udp.udpPort));
    options.targets = {udp};
    return options;
}

// Runs tarvel-flash with arguments (after environment settings env, "NAME=VALUE ..."); returns
// the exit status and the output (stdout + stderr).
int RunFlash(const std::string& arguments, std::string& output, const std::string& env = "") {
    // The arguments go through the shell unquoted, so a caller can pass redirections such as "info
    // - < file", and a path with a blank would be split. Joining stderr to stdout lets a test
    // check the order of messages from both.
    std::string command = env + " " + std::string(TARVEL_FLASH_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    output.clear();
    char buffer[512];
    // fread returns 0 at the end of the pipe, which comes once the flasher and any child holding
    // its output have ended. The call therefore blocks for the whole run.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int status = pclose(pipe);
    // A flasher ended by a signal gives -1, which matches none of the statuses 0, 1 and 2 that the
    // tests expect, so a crash cannot pass as an ordinary refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Connect, erase, program (the chain's 500 ms) and verify, through the engine's notices.
void RunChain(CLoaderLink& link, CRequestWaiter& queue) {
    // Waits for the end of one request and returns its answer data. An end for another code, or
    // one without an answer, is recorded as a failure and the wait goes on. Twenty seconds is more
    // than the longest request here can take, 3 attempts of 5000 ms; when it runs out, the lambda
    // returns 0 so that the chain still reaches its clean-up.
    auto await = [&](uint8_t code) {
        RequestEnd end{};
        while (queue.Wait(end, 20000)) {
            if (end.answered && end.code == code)
                return end.data;
            ADD_FAILURE() << "unexpected end " << end.answered << " " << int(end.code);
        }
        ADD_FAILURE() << "no answer for code " << int(code);
        return intptr_t{0};
    };
    // The worker gets the queue before the first command, so no end can be missed. Each command is
    // awaited before the next is sent, because the device must be erased before it is programmed
    // and programmed before its CRC means anything.
    link.StartWorker(&queue);
    link.SendCommand(CMD_GET_VERSION, 30, 200);
    intptr_t version = await(CMD_GET_VERSION);
    EXPECT_EQ(ResponseByte(version, 0), 1);
    EXPECT_EQ(ResponseByte(version, 1), 2);
    link.SendCommand(CMD_ERASE, 3, 5000);
    await(CMD_ERASE);
    // One command covers the whole file: the engine splits it into many frames, but a single end
    // comes back through the queue. The 500 ms apply to each frame's answer and not to the whole
    // programming.
    link.SendCommand(CMD_PROGRAM, 3, 500);
    await(CMD_PROGRAM);
    link.SendCommand(CMD_VERIFY, 3, 5000);
    intptr_t verify = await(CMD_VERIFY);
    // The device sends its CRC low byte first. Answer bytes 0xFF and 0xD2, for example, make
    // 0xD2FF.
    uint16_t deviceCrc =
        static_cast<uint16_t>(ResponseByte(verify, 0) | ResponseByte(verify, 1) << 8);
    EXPECT_EQ(deviceCrc, link.GetImageCrc());
    // The worker is stopped before the link is closed, so it cannot be in the middle of a read or
    // write when the link goes away.
    link.StopWorker();
    link.CloseLink();
}

// Drives the engine directly, without the command line. The hex file is loaded before the link
// opens, because RunChain starts programming from the loaded source and compares the device's CRC
// with that of the loaded image.
TEST(EndToEnd, ChainLeavesTheDevicesFlashEqualToTheImage) {
    CTempFile file(Firmware());
    SimOnLoopback sim;
    CRequestWaiter queue;
    CLoaderLink link;
    ASSERT_TRUE(link.HexSource().LoadPath(file.Path()));
    link.OpenLink(LINK_UDP, 0, 0, 0, 0, sim.server.Port(), Ipv4Loopback(), nullptr);
    ASSERT_TRUE(link.IsLinkOpen(LINK_UDP));
    RunChain(link, queue);
    // The simulator is stopped before its counters and flash are read, so nothing changes them
    // during the comparison. The other tests keep the same order.
    sim.server.Stop();

    int32_t lines = link.HexSource().LineCount();
    // On a link without faults no frame is resent, so the device has taken each line of the file
    // exactly once. A higher count would mean a needless retransmission.
    EXPECT_EQ(sim.server.Device().Counters().records, static_cast<uint32_t>(lines));
    // Up to 11 lines travel in one frame, and the sum rounds up. With 1414 lines, (1414 + 10) / 11
    // is 129: 128 full frames and one with the last 6 lines.
    EXPECT_EQ(sim.server.Device().Counters().programFrames,
              static_cast<uint32_t>((lines + 10) / 11));
    // The images are compared inside EXPECT_TRUE because EXPECT_EQ would try to print two vectors
    // of the size of the whole flash window when they differ.
    EXPECT_TRUE(sim.server.Device().Flash() == ImageOf(file.Path()));
}

// Runs the same chain as the UDP test over the other link type. The link is declared last and so
// destroyed first, while the queue, the monitor, the fake HID layer and the bootloader it reaches
// through pointers still exist.
TEST(EndToEnd, ChainOverUsbHid) {
    // The HID layer is a fake whose one device carries the simulated bootloader.
    CTempFile file(Firmware(9, 0xF000, 0x800));
    CSimDevice bootloader;
    CFakeHidApi hid;
    CFakeDeviceMonitor monitor;
    hid.devices.push_back({HidEntry("/dev/hidraw7", 0x4D8, 0x3C), true, &bootloader});
    CRequestWaiter queue;
    CLoaderLink link;
    // The fake layer must be in place before OpenLink, which looks for the device by its vendor
    // and product ids among those the layer lists.
    link.HidLink().SetBackend(&hid, &monitor);
    ASSERT_TRUE(link.HexSource().LoadPath(file.Path()));
    link.OpenLink(LINK_USB, 0, 0, 0x4D8, 0x3C, 0, 0, nullptr);
    ASSERT_TRUE(link.IsLinkOpen(LINK_USB));
    RunChain(link, queue);
    EXPECT_TRUE(bootloader.Flash() == ImageOf(file.Path()));
    // Each write must be one whole report of 65 bytes, however short the frame inside it is.
    for (const auto& report : hid.written)
        EXPECT_EQ(report.size(), 65u);
}

// The line is a pseudo-terminal: the simulator holds one end and the flasher opens the other by
// its path as it would a real port. A serial line has no datagram borders, so split answers and
// noise test how the reader finds the frames in a byte stream.
TEST(EndToEnd, FlashOverASerialLine) {
    CTempFile file(Firmware(4, 0xF000, 0x800));
    std::vector<uint8_t> image = ImageOf(file.Path());
    struct Case {
        const char* name;
        SimFaults faults;
    } cases[] = {{"clean", {}},
                 {"split and noisy", {.seed = 21, .split = 0.3, .noise = 0.2}},
                 {"lossy", {.seed = 22, .dropRequest = 0.05, .dropAnswer = 0.05}}};
    for (auto& c : cases) {
        // Faults hit program requests alone. Those wait 500 ms for an answer, so a lost one costs
        // little time, whereas a lost erase or verify would hold the test for seconds.
        c.faults.codes = 1u << CMD_PROGRAM;
        CSimServer server({}, c.faults);
        std::string path, error;
        ASSERT_TRUE(server.OpenPty(path, error)) << error;
        server.Start();
        // FlashOptions insists on a UDP address that parses. The address is not used afterwards,
        // since the next lines turn the target into a serial one with the pseudo-terminal's path.
        CliOptions options = FlashOptions(CliCommand::Flash, file.Path(), "127.0.0.1:1");
        options.targets[0].linkType = LINK_SERIAL;
        options.targets[0].serialPath = path;
        EXPECT_EQ(RunDeviceCommand(options), EXIT_OK) << c.name;
        server.Stop();
        EXPECT_TRUE(server.Device().Flash() == image) << c.name;
    }
}

// Each case turns on one kind of fault, so a failure names the recovery path that broke. The seeds
// are fixed, which keeps the pattern of faults the same from run to run. The delay of 700 ms again
// exceeds the 500 ms wait, so the late answer meets a request already resent.
TEST(EndToEnd, FlashRecoversFromEachFault) {
    CTempFile file(Firmware(7, 0xF000, 0x800)); // 36 frames
    std::vector<uint8_t> image = ImageOf(file.Path());
    struct Case {
        const char* name;
        SimFaults faults;
    } cases[] = {
        // Rates low enough that three attempts per frame see every frame through.
        {"drop requests", {.seed = 11, .dropRequest = 0.1}},
        {"drop answers", {.seed = 12, .dropAnswer = 0.1}},
        {"duplicate answers", {.seed = 13, .duplicate = 0.3}},
        {"corrupt answers", {.seed = 14, .corrupt = 0.1}},
        {"delay answers", {.seed = 15, .delay = 0.1, .delayMs = 700}},
        {"split answers", {.seed = 16, .split = 0.5}},
        {"noise before answers", {.seed = 17, .noise = 0.3}},
    };
    for (auto& c : cases) {
        c.faults.codes = 1u << CMD_PROGRAM; // the 500 ms batches keep the test quick
        SimOnLoopback sim(c.faults);
        int code = RunDeviceCommand(FlashOptions(CliCommand::Flash, file.Path(), sim.Target()));
        sim.server.Stop();
        EXPECT_EQ(code, EXIT_OK) << c.name;
        EXPECT_TRUE(sim.server.Device().Flash() == image) << c.name;
        // The comparison above says only that the images differ. This loop shows where, and stops
        // after five bytes, since a shifted image could differ in thousands of places.
        for (size_t k = 0, shown = 0; k < image.size() && shown < 5; ++k)
            if (sim.server.Device().Flash()[k] != image[k]) {
                ADD_FAILURE() << c.name << std::hex << " at 0x" << k << " device "
                              << int(sim.server.Device().Flash()[k]) << " image " << int(image[k]);
                ++shown;
            }
        // Proves that the case tested something: with low rates and 36 frames a seed could happen
        // to inject no fault, and the flash would then succeed without any recovery. All kinds are
        // added up because each case sets just one.
        const SimFaultCounters& f = sim.server.FaultCounters();
        EXPECT_GT(f.droppedRequests + f.droppedAnswers + f.duplicated + f.corrupted + f.delayed +
                      f.split + f.noise,
                  0u)
            << c.name << ": no fault was injected";
    }
}

// The file has 86 lines and so 8 frames, which keeps each run short although erase and verify can
// now fail too and cost whole timeouts.
TEST(EndToEnd, FaultMatrixNeverReportsAWrongFlashAsGood) {
    // A few runs of bench/fault_matrix.sh's mix, on every request kind: success must mean the
    // device holds the image; otherwise the run ends in a failure it reports (exit 1).
    CTempFile file(Firmware(8, 0xFC00, 0x100));
    std::vector<uint8_t> image = ImageOf(file.Path());
    int successes = 0;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        SimOnLoopback sim(HarshFaults(seed));
        int code = RunDeviceCommand(FlashOptions(CliCommand::Flash, file.Path(), sim.Target()));
        sim.server.Stop();
        // Any other status, such as a usage error or a link that did not open, would mean that the
        // run never came to the point under test, so the test stops there.
        ASSERT_TRUE(code == EXIT_OK || code == EXIT_DEVICE_FAILED) << "seed " << seed;
        if (code == EXIT_OK) {
            EXPECT_TRUE(sim.server.Device().Flash() == image) << "seed " << seed;
            ++successes;
        }
    }
    // If every seed ended in a failure, the image comparison above would never have run and the
    // test would prove nothing.
    EXPECT_GT(successes, 0);
}

// Runs the same flash twice with equal faults and compares the three counters whose rates are set.
// The result of the flash itself is left unchecked. The other tests with fixed seeds rest on this
// repeatability.
TEST(EndToEnd, SameSeedSameFaults) {
    CTempFile file(Firmware(3, 0xF000, 0x800));
    SimFaults faults{.seed = 99, .dropAnswer = 0.1, .duplicate = 0.1, .split = 0.2};
    faults.codes = 1u << CMD_PROGRAM;
    SimFaultCounters counts[2];
    for (auto& count : counts) {
        SimOnLoopback sim(faults);
        RunDeviceCommand(FlashOptions(CliCommand::Flash, file.Path(), sim.Target()));
        sim.server.Stop();
        count = sim.server.FaultCounters();
    }
    EXPECT_EQ(counts[0].droppedAnswers, counts[1].droppedAnswers);
    EXPECT_EQ(counts[0].duplicated, counts[1].duplicated);
    EXPECT_EQ(counts[0].split, counts[1].split);
}

TEST(EndToEnd, AnswerFromAnotherLoopbackAddressIsIgnored) {
    // A well-formed erase answer from 127.0.0.2 must not count as the device's.
    int impostor = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(bind(impostor, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    int device = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in deviceAddress = {};
    deviceAddress.sin_family = AF_INET;
    deviceAddress.sin_addr.s_addr = Ipv4Loopback();
    ASSERT_EQ(bind(device, reinterpret_cast<sockaddr*>(&deviceAddress), sizeof deviceAddress), 0);
    // The device socket was bound to port 0 too. getsockname fills in the port the kernel chose,
    // and the link needs it to know where to send.
    socklen_t length = sizeof deviceAddress;
    getsockname(device, reinterpret_cast<sockaddr*>(&deviceAddress), &length);

    CUdpLink link;
    ASSERT_EQ(link.Open(ntohs(deviceAddress.sin_port), Ipv4Loopback()), 1);
    uint8_t buffer[245];
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0); // nothing sent yet: nothing to read
    const uint8_t request[] = {0x01, 0x02, 0x42, 0x20, 0x04};
    // The request serves to reveal the link's own address: recvfrom stores it in updater, and both
    // sockets then send their answers there.
    ASSERT_EQ(link.Write(request, sizeof request), 5);
    sockaddr_in updater = {};
    length = sizeof updater;
    uint8_t got[64];
    ASSERT_EQ(recvfrom(device, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&updater), &length),
              5);
    // Both senders use these same bytes. Whether the link accepts them can therefore depend on
    // nothing but where they came from.
    auto answer = AnswerFrame({CMD_ERASE});
    sendto(impostor, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&updater),
           sizeof updater);
    // Several reads instead of one, so that a foreign datagram which arrives a moment late would
    // still be noticed.
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(link.Read(buffer, sizeof buffer), 0);
    sendto(device, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&updater),
           sizeof updater);
    // The loop ends at the first read that returns data and gives up after 50 empty ones. Reading
    // the full length also shows that the foreign datagram before it neither blocked the link nor
    // left bytes behind.
    uint16_t n = 0;
    for (int k = 0; k < 50 && n == 0; ++k)
        n = link.Read(buffer, sizeof buffer);
    EXPECT_EQ(n, answer.size());
    close(impostor);
    close(device);
}

// Walks the commands in an order that matters: the flash puts the first file on the device, the
// first verify confirms it, and the second verify must fail because the device still holds that
// file. The statuses seen are 0 for success, 1 for a device that failed and 2 for a run that was
// refused.
TEST(CommandLine, ExitCodesAndLogLines) {
    CTempFile file(Firmware(5));
    CTempFile other(Firmware(6));
    SimOnLoopback sim;
    std::string out;

    EXPECT_EQ(RunFlash("--udp " + sim.Target() + " version", out), 0);
    EXPECT_NE(out.find("Tarvel connected\nBootloader Firmware Version: 1.2\n"), std::string::npos)
        << out;

    // Options may follow the command.
    EXPECT_EQ(RunFlash("flash " + file.Path() + " --quiet --udp " + sim.Target(), out), 0);
    for (const char* line : {"Flash Erased", "Programming completed", "Verification successfull"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(RunFlash("verify " + file.Path() + " --udp " + sim.Target(), out), 0);
    // The device holds the first file: verifying another one fails.
    EXPECT_EQ(RunFlash("verify " + other.Path() + " --udp " + sim.Target(), out), 1);
    EXPECT_NE(out.find("Verification failed"), std::string::npos) << out;
    EXPECT_EQ(RunFlash("run --udp " + sim.Target(), out), 0);
    EXPECT_NE(out.find("\n\nCommand issued to run application\n"), std::string::npos) << out;

    // Each of these must be refused with status 2 and a message of exactly one line. Port 9 of the
    // loopback address needs no listener, since the refusal comes before the link is used.
    struct Usage {
        const char* arguments;
    } usage[] = {{""},
                 {"frobnicate"},
                 {"flash"},
                 {"info /nonexistent/file.hex"},
                 {"--udp 300.1.1.1 version"},
                 {"--udp 127.0.0.1:0 version"},
                 {"--udp"},
                 {"flash /nonexistent/file.hex --udp 127.0.0.1:9"},
                 {"version extra --udp 127.0.0.1:9"}};
    for (const auto& u : usage) {
        EXPECT_EQ(RunFlash(u.arguments, out), 2) << u.arguments << "\n" << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << u.arguments << "\n" << out;
    }
    EXPECT_EQ(RunFlash("--serial " + std::string(NO_SUCH_SERIAL_PORT) + " version", out), 2);
    // This is the text of the window's message box. The command line must give its own one-line
    // message instead.
    EXPECT_EQ(out.find("Not able to open com port!"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // These are malformed targets, not missing devices: port numbers just outside the range on
    // both sides, a name that is no port, an unsupported speed and an id with too many digits. The
    // last case has a good first target, so the second one must be checked as well.
    for (const char* bad :
         {"--serial COM0 version", "--serial COM257 version", "--serial tty version",
          "--serial COM1 --baud 14400 version", "--usb 4D8 version --usb 12345:1"})
        EXPECT_EQ(RunFlash(bad, out), 2) << bad << "\n" << out;
    EXPECT_EQ(RunFlash("--help", out), 0);
    EXPECT_NE(out.find("Usage: tarvel-flash"), std::string::npos);
    sim.server.Stop();
    EXPECT_GE(sim.server.Device().Counters().runApplication, 1u);
}

// A pseudo-terminal carries bytes at any speed setting, so this shows that the --baud option is
// accepted and applied, not that the timing of the line is right.
TEST(CommandLine, SerialLink) {
    CSimServer server({}, {});
    std::string path, error;
    ASSERT_TRUE(server.OpenPty(path, error)) << error;
    server.Start();
    std::string out;
    EXPECT_EQ(RunFlash("version --serial " + path + " --baud 57600", out), 0);
    EXPECT_NE(out.find("Bootloader Firmware Version: 1.2"), std::string::npos) << out;
    server.Stop();
}

TEST(CommandLine, NoResponsePaths) {
    CTempFile file(Firmware(5));
    std::string out;
    // Nobody listens: the connect's 30 version requests go unanswered.
    SimOnLoopback silent({.dropRequest = 1.0});
    // flash: no round starts without a connect, and a device that never answers is not retried.
    EXPECT_EQ(RunFlash("--udp " + silent.Target() + " -q flash " + file.Path(), out), 1);
    EXPECT_NE(out.find("No Response from the device. Operation failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Tarvel connected"), std::string::npos);
    EXPECT_NE(out.find("\ntarvel-flash: udp:" + silent.Target() +
                       " did not answer: is the bootloader running"),
              std::string::npos)
        << out;
    // Read while the simulator still runs, this can only be a lower bound. The exact count follows
    // after the stop: 30 connect attempts and not one datagram more, so neither an erase nor a
    // second connect was tried.
    EXPECT_GE(silent.server.Datagrams(), 30u);
    silent.server.Stop();
    EXPECT_EQ(silent.server.Datagrams(), 30u);

    // The device stops answering program requests: each round's chain ends after 3 x 500 ms;
    // the device still answers the connect, so every round runs.
    SimFaults programDeaf{.dropRequest = 1.0};
    // The mask lets version and erase requests through, so each round gets as far as programming
    // before it meets silence.
    programDeaf.codes = 1u << CMD_PROGRAM;
    SimOnLoopback deaf(programDeaf);
    EXPECT_EQ(RunFlash("--udp " + deaf.Target() + " -q flash " + file.Path(), out), 1);
    EXPECT_NE(out.find("Flash Erased\nNo Response from the device. Operation failed\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("tarvel-flash: Round 3 of 3: no answer\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped answering while programming"), std::string::npos) << out;
    deaf.server.Stop();
    // Three rounds with three attempts each on the first program frame make 9. No later frame is
    // tried once the first goes unanswered.
    EXPECT_EQ(deaf.server.FaultCounters().droppedRequests, 9u);
    EXPECT_EQ(deaf.server.Device().Counters().versionRequests, 3u); // connect, then one a round
    // Each round erases again before it programs, so flash left half written by one round is not
    // carried into the next.
    EXPECT_EQ(deaf.server.Device().Counters().erases, 3u);
}

// The bytes of a trace line after "LABEL...: ", as numbers.
std::vector<uint8_t> TraceBytes(const std::string& line) {
    std::vector<uint8_t> bytes;
    // The first ": " in the line ends the label, and from there on each word is one byte in hex:
    // "01 10 01" gives 1, 16, 1. A word that is not hex makes stoul throw, which fails the test.
    // The label itself must therefore not contain a colon followed by a blank.
    std::istringstream hex(line.substr(line.find(": ") + 2));
    for (std::string pair; hex >> pair;)
        bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    return bytes;
}

// Compares two independent records of the same traffic: the flasher's trace file and the list of
// frames the simulator received. Half of the version requests are dropped, so the comparison also
// covers retransmissions.
TEST(CommandLine, TraceShowsEveryFrameAsTheDeviceReceivedIt) {
    CTempFile file(Firmware(3, 0xF800, 0x100));
    CTempFile trace("", ".trace");
    SimFaults lossy{.seed = 1, .dropRequest = 0.5};
    lossy.codes = 1u << CMD_GET_VERSION; // the connect needs a few attempts
    SimOnLoopback sim(lossy);
    // Recording must be on before the flasher starts, or the first frames would be absent from the
    // list.
    sim.server.RecordReceived(true);
    std::string out;
    ASSERT_EQ(
        RunFlash("flash " + file.Path() + " -q --udp " + sim.Target() + " --trace " + trace.Path(),
                 out),
        0)
        << out;
    sim.server.Stop();
    std::ifstream in(trace.Path());
    std::vector<std::vector<uint8_t>> sent;
    std::map<std::string, int> seen;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0)
            continue;
        // A trace line starts with the time in milliseconds, the direction, the code and the name.
        // The name is read as one word, so it keeps a colon that follows it directly. That is why
        // the counts below look for "RX program:" but "TX program", where more words come before
        // the colon.
        std::istringstream words(line);
        std::string ms, direction, code, name;
        words >> ms >> direction >> code >> name;
        EXPECT_GE(std::stod(ms), 0.0) << line;
        if (direction == "TX")
            sent.push_back(TraceBytes(line));
        // With faults limited to version requests, no other code may show up as resent.
        if (line.find("retransmission") != std::string::npos) {
            EXPECT_EQ(code, "0x01") << line;
            ++seen["retransmission"];
        }
        ++seen[direction + " " + name];
    }
    // Every frame sent is what the device received, byte for byte, in order.
    EXPECT_EQ(sent, sim.server.Received());
    // Each dropped request leads to exactly one retransmission. The check below makes sure that
    // this seed dropped at least one, as otherwise both sides would be 0.
    EXPECT_EQ(seen["retransmission"], static_cast<int>(sim.server.FaultCounters().droppedRequests));
    EXPECT_GE(seen["retransmission"], 1);
    EXPECT_EQ(seen["RX version:"], 1);
    EXPECT_EQ(seen["RX erase:"], 1);
    EXPECT_EQ(seen["RX verify:"], 1);
    EXPECT_EQ(seen["RX program:"], seen["TX program"]);
    // The version request as it goes over the link.
    ASSERT_FALSE(sent.empty());
    // The first frame sent is pinned byte for byte, so a change in the framing shows up here even
    // if both ends of the simulation were changed alike.
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
}

// Noise precedes each answer and a fifth of the answers are corrupted, while a third party sends
// datagrams from another address. The trace must give each of these its own mark.
TEST(CommandLine, TraceMarksNoiseBadFramesAndForeignDatagrams) {
    SimFaults noisy{.seed = 2, .corrupt = 0.2, .noise = 1.0};
    SimOnLoopback sim(noisy);
    CTempFile file(Firmware(2, 0xFC00, 0x200));
    CTempFile trace("", ".trace");
    // Another loopback address sends to the flasher's port while it waits for the device.
    std::atomic<bool> done{false};
    // The thread works on sim and done by reference, so it is joined before either goes out of
    // scope. It learns the flasher's port from the simulator, which knows its last client.
    std::thread stranger([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        const uint8_t junk[] = {0x01, 0x01, 0x01, 0x02, 0x04};
        while (!done.load()) {
            // Until the flasher has sent something, the client address is zeroed and its family is
            // not AF_INET, so nothing is sent to a meaningless address.
            sockaddr_in to = sim.server.LastClient();
            if (to.sin_family == AF_INET)
                ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    });
    std::string out;
    // The status is ignored: with this many corrupted answers the flash may succeed or fail, and
    // the marks must appear either way.
    RunFlash("flash " + file.Path() + " -q --udp " + sim.Target() + " --trace " + trace.Path(),
             out);
    done = true;
    stranger.join();
    std::string text = ReadFileText(trace.Path());
    for (const char* mark : {" RX noise dropped:", " RX bad-crc:", " RX 0x01 version:",
                             " RX foreign datagram dropped: from 127.0.0.2:"})
        EXPECT_NE(text.find(mark), std::string::npos) << mark << "\n" << text;
}

// Flashes one good device and one that drops its later records. The run command may follow a
// verified flash but must be absent after a failed verification, both in the messages and in the
// device's own count.
TEST(CommandLine, FlashRunStartsOnlyAVerifiedApplication) {
    CTempFile file(Firmware(4));
    std::string out;
    SimOnLoopback good;
    EXPECT_EQ(RunFlash("flash " + file.Path() + " --run -q --udp " + good.Target(), out), 0) << out;
    size_t verified = out.find("Verification successfull\n");
    ASSERT_NE(verified, std::string::npos) << out;
    // The search starts at the verification message, so a run command announced before it would
    // not be found and the test would fail.
    EXPECT_NE(out.find("\nCommand issued to run application\n", verified), std::string::npos)
        << out;
    good.server.Stop();
    EXPECT_EQ(good.server.Device().Counters().runApplication, 1u);

    SimOnLoopback lossy({}, {.loseRecordsAfter = 30});
    // The device acknowledges the lost records, so programming itself looks complete and the
    // failure shows only in the verification. That is the moment at which --run must hold back.
    EXPECT_EQ(RunFlash("flash " + file.Path() + " --run -q --udp " + lossy.Target(), out), 1);
    EXPECT_NE(out.find("Verification failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Command issued to run application"), std::string::npos) << out;
    lossy.server.Stop();
    EXPECT_EQ(lossy.server.Device().Counters().runApplication, 0u);
}

TEST(CommandLine, ALinkThatDoesNotOpenSaysWhyAndWhatToDo) {
    // A pseudo-terminal held open by another user of the port.
    CSimServer sim({}, {});
    std::string pty, error;
    ASSERT_TRUE(sim.OpenPty(pty, error)) << error;
    CSerialLink holder;
    holder.SetDevicePath(pty);
    // The test process opens the port first and keeps it, so that the flasher started below meets
    // a busy port. The path must be set before Open.
    holder.Open(0, 4);
    ASSERT_TRUE(holder.IsOpen());
    // One line each: the cause and the remedy, not the window's message-box text first.
    struct Case {
        std::string arguments;
        const char* cause;
    } cases[] = {
        {"--serial " + std::string(NO_SUCH_SERIAL_PORT),
         "tarvel-test-tty: No such file or directory; no such port here: 'tarvel-flash list'"},
        {"--serial /dev/null", "/dev/null: not a serial port"},
        {"--serial " + pty, ": Device or resource busy; another program holds the port"},
        {"--usb 04D8:003C:NO-SUCH-BOARD", "no USB HID device 04D8:003C:NO-SUCH-BOARD is attached"},
    };
    for (const auto& c : cases) {
        // Each message has to name the cause and the remedy in one line. The two last checks make
        // sure that the window's wording for the same failures does not slip in.
        std::string out;
        EXPECT_EQ(RunFlash(c.arguments + " version", out), 2) << c.arguments;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(c.cause), std::string::npos) << out;
        EXPECT_EQ(out.find("Not able to open"), std::string::npos) << out;
        EXPECT_EQ(out.find("is not found"), std::string::npos) << out;
    }
}

// Pins the engine's own arithmetic. The 32 bytes of the first file give a length of 0x20, while
// single records of odd size give more than they hold: 3 bytes at offset 0 give 6, and 5 bytes at
// offset 2 give 0x0A. An empty file is accepted and has length and CRC 0.
TEST(CommandLine, InfoPrintsRangeAndCrc) {
    struct Case {
        std::string file, expected;
    } cases[] = {
        {Lines({":020000041D00DD", ":10000000000102030405060708090A0B0C0D0E0F78",
                ":10001000101112131415161718191A1B1C1D1E1F68", ":00000001FF"}),
         "start: 0x9D000000\nlength: 0x00000020\ncrc: 0xD2FF\n"},
        {Lines({":020000041D00DD", ":03000000010203F7", ":00000001FF"}, "\r\n"),
         "start: 0x9D000000\nlength: 0x00000006\ncrc: 0x4893\n"},
        {Lines({":020000041D00DD", ":050002001122334455FA", ":00000001FF"}),
         "start: 0x9D000000\nlength: 0x0000000A\ncrc: 0xF75B\n"},
        {"", "start: 0x9D000000\nlength: 0x00000000\ncrc: 0x0000\n"},
    };
    for (const auto& c : cases) {
        CTempFile file(c.file);
        CTempFile image("", ".bin");
        std::string out;
        EXPECT_EQ(RunFlash("info " + file.Path() + " --write-image " + image.Path(), out), 0);
        // Only the beginning of the output is compared, so lines that follow the three values do
        // not matter here.
        EXPECT_EQ(out.substr(0, c.expected.size()), c.expected) << out;
        FILE* f = std::fopen(image.Path().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 0, SEEK_END);
        // The image file spans the whole flash window whatever the hex file contains, even for the
        // empty one.
        EXPECT_EQ(std::ftell(f), long{FLASH_IMAGE_SIZE});
        std::fclose(f);
    }
}

namespace {

// The flash a file should leave, by a reader of its own (data and linear address records
// only, inside the window): an independent check of what the engine programs and verifies.
std::vector<uint8_t> ExpectedFlash(const std::string& text) {
    // Erased flash reads as 0xFF, so each byte that no record writes keeps that value.
    std::vector<uint8_t> flash(FLASH_IMAGE_SIZE, 0xFF);
    uint32_t base = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Comments and blank lines are passed over, as is any line with something before its
        // colon. A text with a byte-order mark must therefore be given without it, or its first
        // base record would be lost. Checksums are not looked at, so the text has to be well
        // formed.
        if (line.empty() || line[0] != ':')
            continue;
        std::vector<uint8_t> r;
        // Both digits of a pair must exist, so a single character left at the end, such as a
        // carriage return, is ignored. Two of them would be taken for a pair and make stoul throw.
        // For this reason the tests hand over texts with plain line feeds.
        for (size_t k = 1; k + 1 < line.size(); k += 2)
            r.push_back(static_cast<uint8_t>(std::stoul(line.substr(k, 2), nullptr, 16)));
        // The record carries the upper half of a physical address, and setting the top bit gives
        // the address under which the window is defined: 1D 00 becomes 0x1D000000 and then
        // 0x9D000000. The base stays in force until the next such record.
        if (r[3] == 4)
            base = (r[4] << 24 | r[5] << 16) | 0x80000000u;
        if (r[3] != 0)
            continue;
        for (unsigned k = 0; k < r[0]; ++k) {
            uint32_t a = base + (r[1] << 8 | r[2]) + k;
            // The boot flash word that Firmware adds is dropped here: its base 0x1FC0 becomes
            // 0x9FC00000, which lies beyond the end of the window.
            if (a >= FLASH_IMAGE_BASE && a < FLASH_IMAGE_END)
                flash[a - FLASH_IMAGE_BASE] = r[4 + k];
        }
    }
    return flash;
}

// Both the offset and the value are references, so one call continues where the previous one ended
// and a file can be put together from runs with different record sizes. The offset wraps at 64
// KiB, and no base record is written, so the caller keeps the total below that.
std::string Records(uint16_t& offset, int count, int dataBytes, unsigned& value) {
    std::string text;
    for (int k = 0; k < count; ++k) {
        // The factor 37 is odd, so the low byte passes through all 256 values before it repeats.
        // Neighbouring records thus differ, and a lost or shifted record changes the image.
        text += DataRecord(offset, dataBytes, [&] { return value++ * 37u; }) + "\n";
        offset = static_cast<uint16_t>(offset + dataBytes);
    }
    return text;
}

} // namespace

TEST(CommandLine, EveryRecordIsFlashedAndVerifiedWhateverStandsBetween) {
    // Builds one file from several runs of records, with the given text after each run. The offset
    // and the value run on across the runs, so the data has no gaps.
    auto file = [](std::initializer_list<std::pair<int, int>> runs, const char* between) {
        std::string text = ":020000041D00DD\n";
        uint16_t offset = 0;
        unsigned value = 1;
        for (auto [count, dataBytes] : runs)
            text += Records(offset, count, dataBytes, value) + between;
        return text + ":00000001FF\n";
    };
    // The cases aim at the border between program frames. In the first, the base record and 21
    // records make 22 lines, exactly two frames of 11, and the blank line comes next. The long
    // records test how a frame is filled when a line is far bigger than usual.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        // The base record and 21 records: the blank line stands where the third batch starts.
        {"blank line where a batch starts", file({{21, 16}, {30, 16}}, "\n")},
        {"blank line inside a batch", file({{5, 16}, {30, 16}}, "\n")},
        {"comment lines", "# firmware 1.0\n" + file({{3, 16}, {15, 16}, {9, 16}}, "; part\n")},
        {"200-byte record, then short ones", file({{1, 200}, {20, 16}}, "")},
        {"255-byte records, then short ones", file({{2, 255}, {25, 16}}, "")},
    };
    for (const auto& c : cases) {
        CTempFile hex(c.text);
        SimOnLoopback sim;
        std::string out;
        EXPECT_EQ(RunFlash("flash " + hex.Path() + " -q --udp " + sim.Target(), out), 0)
            << c.name << "\n"
            << out;
        EXPECT_NE(out.find("Verification successfull"), std::string::npos) << c.name;
        sim.server.Stop();
        // The expected flash comes from the test's own reader and not from the engine, so a line
        // that the engine skipped in both programming and its CRC would still be found.
        EXPECT_TRUE(sim.server.Device().Flash() == ExpectedFlash(c.text)) << c.name;
    }
}

// Forty records are sent and the device stops storing after 30. Since it acknowledges them all,
// the flasher reports a completed programming, and only the CRC comparison can show the loss. The
// run must then end with status 1 and without a success message.
TEST(CommandLine, ADeviceThatLosesTheTailFailsVerification) {
    std::string text = ":020000041D00DD\n";
    uint16_t offset = 0;
    unsigned value = 3;
    text += Records(offset, 40, 16, value) + ":00000001FF\n";
    CTempFile hex(text);
    SimDeviceConfig lossy;
    lossy.loseRecordsAfter = 30; // acknowledged, never written
    SimOnLoopback sim({}, lossy);
    std::string out;
    EXPECT_EQ(RunFlash("flash " + hex.Path() + " -q --udp " + sim.Target(), out), 1) << out;
    EXPECT_NE(out.find("Programming completed"), std::string::npos) << out;
    EXPECT_NE(out.find("Verification failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Verification successfull"), std::string::npos) << out;
}

TEST(CommandLine, DamagedFilesNeverReachTheDevice) {
    // This is the sound record that most of the damaged ones are made from, each by one small
    // change. It also stands in each file just before the damaged line.
    const char* good = ":10000000000102030405060708090A0B0C0D0E0F78";
    struct Case {
        const char* name;
        const char* line;
        const char* what;
    } cases[] = {
        {"flipped checksum digit", ":10000000000102030405060708090A0B0C0D0E0F79", "checksum 0x79"},
        {"odd digit count", ":10000000000102030405060708090A0B0C0D0E0F7", "odd number"},
        {"byte count larger", ":11000000000102030405060708090A0B0C0D0E0F77", "byte count 0x11"},
        {"byte count smaller", ":0F000000000102030405060708090A0B0C0D0E0F79", "byte count 0x0F"},
        {"record type 7", ":00000007F9", "record type 0x07"},
        {"non-hex character", ":10000000000102030405060708090A0B0C0D0E0X78", "'X'"},
    };
    for (const auto& c : cases) {
        CTempFile hex(Lines({":020000041D00DD", "", good, c.line, ":00000001FF"}));
        SimOnLoopback sim;
        std::string out;
        std::string where = hex.Path() + ":4: ";
        // All three commands that use a device must refuse the file, and info must do so as well.
        // A search with rfind at position 0 tests whether the output begins with the file name and
        // line.
        for (const char* command : {"flash", "program", "verify"}) {
            EXPECT_EQ(
                RunFlash(std::string(command) + " " + hex.Path() + " --udp " + sim.Target(), out),
                2)
                << c.name << " " << command << "\n"
                << out;
            EXPECT_EQ(out.rfind(where, 0), 0u) << c.name << "\n" << out; // its first line
            EXPECT_NE(out.find(c.what), std::string::npos) << c.name << "\n" << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
        EXPECT_EQ(RunFlash("info " + hex.Path(), out), 2) << c.name;
        EXPECT_NE(out.find(where), std::string::npos) << out;
        sim.server.Stop();
        // Counting datagrams proves more than the exit status: the file was checked before the
        // first connect request.
        EXPECT_EQ(sim.server.Datagrams(), 0u) << c.name;
    }
    // Ten lines, then a count of the rest.
    std::string many = ":020000041D00DD\n";
    // The checksum of an end-of-file record is FF, so each of these 14 lines is faulty. Ten are
    // reported one by one and the other four in a single line, which makes 11 lines in all.
    for (int k = 0; k < 14; ++k)
        many += ":00000001FE\n";
    CTempFile hex(many);
    std::string out;
    EXPECT_EQ(RunFlash("flash " + hex.Path() + " --udp 127.0.0.1:9", out), 2);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11) << out;
    EXPECT_NE(out.find(hex.Path() + ": 4 more faulty lines"), std::string::npos) << out;
}

namespace {

// Replaces each line feed by the given ending. The text passed in must have plain line feeds,
// since a carriage return already there would stay and add to the new one.
std::string WithLineEnds(std::string text, const std::string& end) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? end : std::string(1, c);
    return out;
}

// The text is copied by its length and not up to a zero byte, so a binary image comes back whole.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::string text = ReadFileText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

// Three images have to agree for each variant of the same file: the one info writes, the one the
// simulator holds after flashing, and the one read from the plain text by ExpectedFlash. The last
// is computed once, from the version with plain line feeds, because its reader handles no other
// line ends.
TEST(CommandLine, TheDeviceHoldsExactlyTheImageInfoWritesForEveryAcceptedFile) {
    // Whatever the line ends and the bytes around the records, checking, the image and
    // programming read a file alike: the simulator's flash equals info --write-image, and that
    // equals the flash the records describe.
    const std::string lf = Firmware(21, 0xF000, 0x300);
    const std::vector<uint8_t> expected = ExpectedFlash(lf);
    // The fourth variant loses its last line feed before the endings are replaced, so the file
    // stops right after the final digit of the end-of-file record.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"LF", lf},
        {"CR LF", WithLineEnds(lf, "\r\n")},
        {"CR CR LF", WithLineEnds(lf, "\r\r\n")},
        {"CR CR CR LF, no end at the end", WithLineEnds(lf.substr(0, lf.size() - 1), "\r\r\r\n")},
        {"byte-order mark and a final Ctrl-Z", "\xEF\xBB\xBF" + WithLineEnds(lf, "\r\n") + "\x1A"},
        {"Ctrl-Z on a line of its own", lf + "\x1A\r\n"},
        {"comments and blank lines", "; Tarvel blinky\n\n" + WithLineEnds(lf, "\n\n")},
    };
    for (const auto& c : cases) {
        CTempFile hex(c.text);
        CTempFile image("", ".bin");
        std::string out;
        ASSERT_EQ(RunFlash("info " + hex.Path() + " --write-image " + image.Path(), out), 0)
            << c.name << "\n"
            << out;
        std::vector<uint8_t> written = ReadBytes(image.Path());
        EXPECT_TRUE(written == expected) << c.name;
        SimOnLoopback sim;
        // With a single round the first attempt has to be right. A second round could otherwise
        // repair and hide a mistake in how the file was read.
        EXPECT_EQ(RunFlash("flash " + hex.Path() + " -q --rounds 1 --udp " + sim.Target(), out), 0)
            << c.name << "\n"
            << out;
        EXPECT_NE(out.find("Verification successfull"), std::string::npos) << c.name;
        sim.server.Stop();
        EXPECT_TRUE(sim.server.Device().Flash() == written) << c.name;
    }
}

TEST(CommandLine, ARecordBehindAnyOtherByteIsRefusedWithItsPlace) {
    const char* record = ":10000000000102030405060708090A0B0C0D0E0F78";
    struct Case {
        const char* prefix;
        const char* named;
    } cases[] = {
        {"\xEF\xBB\xBF", "a byte-order mark"}, // a second file joined with cat
        {"\x0C", "0x0C"},
        {"\x0B", "0x0B"},
        {"\x1A", "0x1A"},
        {"\xC2\xA0", "U+00A0"},
    };
    for (const auto& c : cases) {
        CTempFile hex(Lines(
            {":020000041D00DD", "", (std::string(c.prefix) + record).c_str(), ":00000001FF"}));
        SimOnLoopback sim;
        std::string out;
        EXPECT_EQ(RunFlash("flash " + hex.Path() + " --udp " + sim.Target(), out), 2) << out;
        EXPECT_EQ(out.rfind(hex.Path() + ":3: " + c.named + " stands before the ':'", 0), 0u)
            << out;
        EXPECT_EQ(RunFlash("info " + hex.Path(), out), 2) << c.named;
        sim.server.Stop();
        EXPECT_EQ(sim.server.Datagrams(), 0u) << c.named;
    }
}

namespace {

// An Intel HEX data record line: data at offset.
std::string HexLine(uint16_t offset, const std::vector<uint8_t>& data) {
    char text[8];
    std::string line = ":";
    uint8_t sum = 0;
    const auto put = [&](uint8_t b) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum = static_cast<uint8_t>(sum + b);
    };
    put(static_cast<uint8_t>(data.size()));
    put(static_cast<uint8_t>(offset >> 8));
    put(static_cast<uint8_t>(offset));
    put(0);
    for (uint8_t b : data)
        put(b);
    put(static_cast<uint8_t>(0x100 - sum));
    return line;
}

} // namespace

TEST(CommandLine, FilesThatWriteAnAddressTwiceFlashWithTheLaterBytes) {
    // Shapes of real files: a 2-byte version record over the last code word (left erased by the
    // code), a record that starts 2 bytes into the one before (a padded word), and one record
    // twice, once with LF and once with CR LF. The simulator's flash, which programming can
    // only take bits from as a real one, must hold what the records give with the later ones
    // laid last.
    struct Piece {
        uint16_t offset;
        std::vector<uint8_t> data;
        const char* end;
    };
    std::vector<uint8_t> code(32);
    for (size_t k = 0; k < code.size(); ++k)
        code[k] = static_cast<uint8_t>(0x30 + k);
    code[30] = code[31] = 0xFF;
    const std::vector<uint8_t> first(code.begin(), code.begin() + 16);
    const std::vector<uint8_t> second(code.begin() + 16, code.end());
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        bool differ; // a warning of bytes written twice with other values
    } cases[] = {
        {"a version record over the last code word",
         {{0, first, "\n"}, {16, second, "\n"}, {30, {0x08, 0x04}, "\n"}},
         true},
        {"a record that starts inside the one before",
         {{0, first, "\n"}, {14, {code[14], code[15], 0xA5, 0x5A}, "\n"}},
         false},
        {"one record twice, with LF and with CR LF",
         {{0, first, "\n"}, {16, second, "\n"}, {16, second, "\r\n"}},
         false},
    };
    for (const Case& c : cases) {
        std::string text = ":020000041D00DD\n";
        std::vector<uint8_t> expected(FLASH_IMAGE_SIZE, 0xFF);
        for (const Piece& piece : c.pieces) {
            text += HexLine(piece.offset, piece.data) + piece.end;
            std::copy(piece.data.begin(), piece.data.end(), expected.begin() + piece.offset);
        }
        text += ":00000001FF\n";
        CTempFile hex(text);
        SimOnLoopback sim;
        std::string out;
        EXPECT_EQ(RunFlash("flash " + hex.Path() + " --udp " + sim.Target(), out), 0)
            << c.name << ": " << out;
        sim.server.Stop();
        EXPECT_TRUE(sim.server.Device().Flash() == expected) << c.name;
        EXPECT_EQ(out.find("written twice with different bytes") != std::string::npos, c.differ)
            << c.name << ": " << out;
    }
    // Later bytes that need bits an earlier record took cannot be programmed without an erase:
    // the board then fails verification, and its failure says why, not that the board is bad.
    CTempFile clash(":020000041D00DD\n" + HexLine(0, first) + "\n" + HexLine(4, {0xFF, 0x00}) +
                    "\n:00000001FF\n");
    SimOnLoopback sim;
    std::string out;
    EXPECT_EQ(RunFlash("flash " + clash.Path() + " --rounds 1 --udp " + sim.Target(), out), 1)
        << out;
    EXPECT_NE(out.find("the file writes some addresses twice with different bytes"),
              std::string::npos)
        << out;
}

namespace {

// Runs tarvel-flash with arguments; returns the exit status and its JSON Lines (stdout), each
// handed to onLine as it comes.
int RunFlashJson(const std::string& arguments, std::vector<nlohmann::json>& events,
                 const std::function<void(const nlohmann::json&)>& onLine = {},
                 const std::string& env = "") {
    std::string command =
        env + " " + std::string(TARVEL_FLASH_PATH) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    events.clear();
    char line[65536];
    while (std::fgets(line, sizeof line, pipe)) {
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(event.is_discarded()) << "not JSON: " << line;
        if (event.is_discarded())
            continue;
        events.push_back(event);
        if (onLine)
            onLine(event);
    }
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The parent of process pid (a gang worker's is the flasher that runs the gang); -1 when gone.
pid_t ParentOf(pid_t pid) {
    // The fourth field of /proc/PID/stat is the parent's id, after the id, the name in brackets
    // and the state. Reading by words needs a name without blanks. When the process is gone the
    // file does not open, the extraction fails and the -1 stays.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string number, name, state;
    pid_t parent = -1;
    stat >> number >> name >> state >> parent;
    return parent;
}

std::map<std::string, nlohmann::json> Results(const std::vector<nlohmann::json>& events) {
    // Collects the result events by target name and checks on the way that no target reports
    // twice. Callers compare the size first, because operator[] on the returned map adds an empty
    // entry for a name that is not there.
    std::map<std::string, nlohmann::json> results;
    for (const auto& e : events)
        if (e.value("event", "") == "result") {
            EXPECT_EQ(results.count(e["target"]), 0u) << "two results for " << e["target"];
            results[e["target"]] = e;
        }
    return results;
}

} // namespace

// Three good UDP devices, a good serial one, a silent one and one that loses records make the six
// targets. The two bad ones must fail with their own status without disturbing the other four.
TEST(Gang, SixDevicesInOneRun) {
    std::string text = Firmware(11, 0xE000, 0x400);
    CTempFile hex(text);
    std::vector<uint8_t> expected = ExpectedFlash(text);
    SimOnLoopback plain[3];
    CSimServer serial({}, {});
    std::string pty, error;
    ASSERT_TRUE(serial.OpenPty(pty, error)) << error;
    serial.Start();
    SimOnLoopback silent({.dropRequest = 1.0});
    SimDeviceConfig lossy;
    // The firmware has 582 lines, so a device that stops storing after 100 records loses most of
    // the image and cannot pass the verification.
    lossy.loseRecordsAfter = 100;
    SimOnLoopback losing({}, lossy);

    std::string arguments = "flash " + hex.Path() + " --json";
    for (auto& sim : plain)
        arguments += " --udp " + sim.Target();
    arguments += " --serial " + pty + " --udp " + silent.Target() + " --udp " + losing.Target();
    std::vector<nlohmann::json> events;
    // The overall status is 1: both failures come from devices that were reached or tried, and
    // none is an error of the run itself, which would give 2.
    EXPECT_EQ(RunFlashJson(arguments, events), 1);

    auto results = Results(events);
    ASSERT_EQ(results.size(), 6u);
    for (auto& sim : plain)
        EXPECT_EQ(results["udp:" + sim.Target()]["status"], "ok");
    EXPECT_EQ(results["serial:" + pty]["status"], "ok");
    EXPECT_EQ(results["udp:" + silent.Target()]["status"], "no-response");
    EXPECT_EQ(results["udp:" + silent.Target()]["exit"], 1);
    EXPECT_EQ(results["udp:" + losing.Target()]["status"], "verification-failed");
    const auto& good = results["udp:" + plain[0].Target()];
    EXPECT_EQ(good["version"], "1.2");
    EXPECT_EQ(good["start"], 0x9D00E000u);
    EXPECT_TRUE(good["crc"].is_number());
    EXPECT_TRUE(good["seconds"].is_number());
    EXPECT_EQ(good["log"].back(), "Verification successfull");

    ASSERT_FALSE(events.empty());
    // The summary must be the last event, so a program that reads the stream knows that no further
    // result will come.
    const auto& summary = events.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["targets"], 6);
    EXPECT_EQ(summary["ok"], 4);
    EXPECT_EQ(summary["failed"], 2);
    // One progress event with both numbers is enough. How many are sent depends on the speed of
    // the run.
    bool progress = false;
    for (const auto& e : events)
        progress = progress ||
                   (e["event"] == "progress" && e["records"].is_number() && e["total"].is_number());
    EXPECT_TRUE(progress);

    for (auto& sim : plain) {
        sim.server.Stop();
        EXPECT_TRUE(sim.server.Device().Flash() == expected) << sim.Target();
    }
    serial.Stop();
    EXPECT_TRUE(serial.Device().Flash() == expected);
}

// Each board has a serial number; the killed worker's number was spent and its result says so.
TEST(Gang, AKilledWorkerIsAnErrorAndTheOthersFinish) {
    // The counter's temporary file is removed right after it was made, which leaves a free name.
    // The run then has to create the counter itself from --serial-number-start.
    CTempFile hex(Firmware(12, 0xF000, 0x400));
    CTempFile counter("");
    ::unlink(counter.Path().c_str());
    SimOnLoopback fast[2];
    SimDeviceConfig slowErase;
    // Four seconds of erasing give the test time to read the event and kill the worker while it is
    // certainly still busy.
    slowErase.eraseDelayMs = 4000;
    SimOnLoopback slow({}, slowErase);
    std::string slowName = "udp:" + slow.Target();
    std::string arguments = "flash " + hex.Path() + " --json --udp " + fast[0].Target() +
                            " --udp " + slow.Target() + " --udp " + fast[1].Target() +
                            " --serial-number 0x1D000000:4 --serial-number-file " + counter.Path() +
                            " --serial-number-start 500";
    std::vector<nlohmann::json> events;
    pid_t slowWorker = -1;
    bool killed = false;
    int status = RunFlashJson(arguments, events, [&](const nlohmann::json& e) {
        // The start event tells the worker's process id, and the erasing phase tells that its
        // serial number has been taken. The kill waits for both.
        if (e["event"] == "start" && e["target"] == slowName)
            slowWorker = e["pid"].get<pid_t>();
        if (!killed && e["event"] == "phase" && e["target"] == slowName &&
            e["phase"] == "erasing" && slowWorker > 0) {
            kill(slowWorker, SIGKILL);
            killed = true;
        }
    });
    EXPECT_TRUE(killed);
    // A killed worker is an error of the run, so the status is 2 and not the 1 of a device that
    // failed.
    EXPECT_EQ(status, 2);
    auto results = Results(events);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[slowName]["status"], "error");
    EXPECT_NE(results[slowName]["error"].get<std::string>().find("signal 9"), std::string::npos)
        << results[slowName];
    EXPECT_EQ(results["udp:" + fast[0].Target()]["status"], "ok");
    EXPECT_EQ(results["udp:" + fast[1].Target()]["status"], "ok");
    EXPECT_EQ(events.back()["ok"], 2);
    // The numbers are compared as a set, since which worker takes which number depends on timing.
    // All three of 500, 501 and 502 are spent, including the killed one's, and the counter goes on
    // at 503: a number that may already be in a board must not be given out again.
    std::set<uint64_t> numbers;
    for (const auto& [target, result] : results) {
        ASSERT_TRUE(result.contains("serial_number")) << result;
        numbers.insert(result["serial_number"].get<uint64_t>());
    }
    EXPECT_EQ(numbers, (std::set<uint64_t>{500, 501, 502}));
    EXPECT_EQ(ReadFileText(counter.Path()), "503\n");
}

// The signal goes to the flasher that runs the gang and not to a worker. By then one device is
// done and the other is in an erase of 8 seconds, so the run has both a result to keep and a
// worker to stop.
TEST(Gang, InterruptEndsEveryWorkerAndKeepsTheFinishedResults) {
    CTempFile hex(Firmware(13, 0xF800, 0x200));
    SimOnLoopback fast;
    SimDeviceConfig slowErase;
    slowErase.eraseDelayMs = 8000;
    SimOnLoopback slow({}, slowErase);
    std::string slowName = "udp:" + slow.Target();
    std::vector<nlohmann::json> events;
    pid_t parent = -1;
    bool interrupted = false;
    int status = RunFlashJson(
        "flash " + hex.Path() + " --json --udp " + fast.Target() + " --udp " + slow.Target(),
        events, [&](const nlohmann::json& e) {
            // The parent is looked up at the first start event, while that worker surely still
            // exists; later its entry in /proc could be gone.
            if (e["event"] == "start" && parent < 0) // the worker's parent is the flasher
                parent = ParentOf(e["pid"].get<pid_t>());
            if (!interrupted && e["event"] == "result" && parent > 0) {
                kill(parent, SIGINT); // the fast one is done, the slow one still erasing
                interrupted = true;
            }
        });
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(status, 2);
    auto results = Results(events);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results["udp:" + fast.Target()]["status"], "ok");
    EXPECT_EQ(results[slowName]["status"], "error");
    EXPECT_EQ(results[slowName]["error"], "interrupted");
    EXPECT_EQ(events.back()["event"], "summary");
}

TEST(Rounds, ATailLostInTheFirstRoundIsFlashedAgain) {
    CTempFile file(Firmware(7));
    // The device loses records after the thirtieth, but only until its first erase has been used
    // up. The second round therefore meets a sound device.
    SimDeviceConfig once{.loseRecordsAfter = 30, .lossyErases = 1};
    std::string out;
    SimOnLoopback recovering({}, once);
    EXPECT_EQ(RunFlash("flash " + file.Path() + " -q --udp " + recovering.Target(), out), 0) << out;
    // Each search begins at the place of the previous match, so the lines must appear in this
    // order and not merely somewhere in the output.
    size_t at = 0;
    for (const char* line :
         {"Verification failed\n",
          "tarvel-flash: Round 1 of 3: verification failed; erasing and flashing again\n",
          "Flash Erased\n", "Verification successfull\n",
          "tarvel-flash: Round 2 of 3: verified\n"}) {
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    }
    recovering.server.Stop();
    EXPECT_EQ(recovering.server.Device().Counters().erases, 2u);
    EXPECT_TRUE(recovering.server.Device().Flash() == ImageOf(file.Path()));

    // The same device with one round allowed has to fail, which shows that the success above came
    // from the second round.
    SimOnLoopback single({}, once);
    EXPECT_EQ(RunFlash("flash " + file.Path() + " --rounds 1 -q --udp " + single.Target(), out), 1);
    EXPECT_NE(out.find("Verification failed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Round 1 of 1: verification failed\n"), std::string::npos) << out;
    single.server.Stop();
    EXPECT_EQ(single.server.Device().Counters().erases, 1u);
}

// The device loses the tail in each round, so the flasher can end only by running out of rounds.
// The number is checked in three places: the result, the erases counted by the device and the
// phase events.
TEST(Rounds, ADeviceThatNeverMatchesGetsExactlyTheRoundsAsked) {
    CTempFile file(Firmware(8));
    SimOnLoopback never({}, {.loseRecordsAfter = 30});
    std::vector<nlohmann::json> events;
    EXPECT_EQ(
        RunFlashJson("flash " + file.Path() + " --rounds 4 --json --udp " + never.Target(), events),
        1);
    auto results = Results(events);
    const auto& result = results["udp:" + never.Target()];
    EXPECT_EQ(result["status"], "verification-failed");
    EXPECT_EQ(result["exit"], 1);
    EXPECT_EQ(result["rounds"], 4);
    EXPECT_EQ(result["round_outcomes"],
              nlohmann::json(std::vector<std::string>(4, "verification-failed")));
    never.server.Stop();
    EXPECT_EQ(never.server.Device().Counters().erases, 4u);
    // Each round begins with a phase that carries its number.
    std::vector<int> rounds;
    // A missing round number would be read as 0 and so break the comparison with 1, 2, 3, 4.
    for (const auto& e : events)
        if (e["event"] == "phase" && e["phase"] == "erasing")
            rounds.push_back(e.value("round", 0));
    EXPECT_EQ(rounds, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Rounds, ProgressNeverGoesBackWithinARound) {
    // Under lost, late and duplicated answers a program request can be issued again, which
    // reads the file from its start: the progress told stays where it was.
    CTempFile file(Firmware(9, 0xF000, 0x1000));
    SimOnLoopback sim(HarshFaults(1));
    std::vector<nlohmann::json> events;
    RunFlashJson("flash " + file.Path() + " --json --rounds 3 --udp " + sim.Target(), events);
    // Progress starts over with each phase, so the last value is reset there. Starting at -1
    // allows a first report of 0 records.
    int lastRecords = -1, progressEvents = 0;
    for (const auto& e : events) {
        if (e["event"] == "phase") {
            EXPECT_TRUE(e.contains("round") || e["phase"] == "connecting") << e;
            lastRecords = -1;
        } else if (e["event"] == "progress") {
            // The comparison is strict: a report that repeats the last number fails as well as one
            // that goes back.
            EXPECT_GT(e["records"].get<int>(), lastRecords) << e;
            lastRecords = e["records"];
            ++progressEvents;
        }
    }
    // Without at least a few progress events the check above would have compared nothing. The
    // status of the run is not looked at, since these faults may well defeat it.
    EXPECT_GT(progressEvents, 2);
    sim.server.Stop();
}

TEST(Rounds, StrayDataIsNeverASuccess) {
    // Every data record follows a linear base record, so a resent frame may move data.
    std::string text;
    unsigned value = 11;
    auto next = [&] { return (value = value * 1103515245u + 12345u) >> 16; };
    // Each 16-byte record gets its own base record, 128 pairs in all. Losing answers then makes
    // the flasher resend frames in which base records and data are mixed.
    for (uint16_t offset = 0; offset < 0x800; offset += 16)
        text += ":020000041D00DD\n" + DataRecord(offset, 16, next) + "\n";
    text += ":00000001FF\n";
    CTempFile file(text);
    SimFaults lossy{.seed = 5, .dropAnswer = 0.3};
    lossy.codes = 1u << CMD_PROGRAM;
    SimOnLoopback sim(lossy);
    std::vector<nlohmann::json> events;
    int status =
        RunFlashJson("flash " + file.Path() + " --rounds 2 --json --udp " + sim.Target(), events);
    auto result = Results(events)["udp:" + sim.Target()];
    std::vector<std::string> rounds = result["round_outcomes"];
    ASSERT_FALSE(rounds.empty()) << result.dump();
    // This seed has to produce at least one doubtful round, or the test would not reach the case
    // it is about.
    EXPECT_NE(std::find(rounds.begin(), rounds.end(), "stray-data"), rounds.end()) << result.dump();
    // Only a round without doubt makes a success.
    EXPECT_EQ(result["status"] == "ok", rounds.back() == "verified") << result.dump();
    // The result, the exit status and the last round must agree in both directions: ok exactly
    // when the last round was verified. A matching CRC in a round with stray data is not enough,
    // as that data may lie where the CRC does not look.
    EXPECT_EQ(status == 0, rounds.back() == "verified");
    std::vector<std::string> log = result["log"];
    EXPECT_NE(
        std::find(log.begin(), log.end(), "Resent program data may lie outside the verified range"),
        log.end());
}

namespace {

// A folder for simulated HID devices, and the environment that makes tarvel-flash load the
// stand-in hidapi library, which finds them there.
struct SimHidFolder {
    // mkdtemp writes the final name into its argument, so it needs the string's own writable
    // buffer and not a constant.
    explicit SimHidFolder(const std::string& under = "/tmp") {
        std::string pattern = under + "/tarvel-hid-XXXXXX";
        path = mkdtemp(pattern.data());
    }
    // rmdir removes only an empty folder. Tests declare the folder before the simulated devices,
    // so those are destroyed first and have taken their entries away.
    ~SimHidFolder() { ::rmdir(path.c_str()); }
    std::string Env() const {
        // The loader searches LD_LIBRARY_PATH before the system folders, which is how the flasher
        // gets this library without being built differently. The macro has to be a string literal,
        // since it is joined to its neighbours at compile time.
        return "LD_LIBRARY_PATH=" HIDAPI_STANDIN_DIR " TARVEL_HID_SIM=" + path;
    }
    std::string Device(int n) const { return path + "/hidraw-sim" + std::to_string(n); }
    std::string path;
};

// Creates a simulated HID device at the given path and starts it. A failure to open is recorded,
// yet a server is still returned, because ASSERT cannot be used in a function that returns a
// value.
std::unique_ptr<CSimServer> SimHidDevice(const std::string& path, const char* serial) {
    auto server = std::make_unique<CSimServer>(SimDeviceConfig{}, SimFaults{});
    SimHidIdentity identity;
    identity.serialNumber = serial;
    std::string error;
    EXPECT_TRUE(server->OpenHid(path, identity, error)) << error;
    server->Start();
    return server;
}

} // namespace

TEST(UsbHid, FlashesThroughTheRealReportLayerAndPicksBySerialNumber) {
    CTempFile file(Firmware(12, 0xF000, 0x800));
    CTempFile other(Firmware(13, 0xE000, 0x400));
    SimHidFolder folder;
    auto a = SimHidDevice(folder.Device(1), "SIMA");
    auto b = SimHidDevice(folder.Device(2), "SIMB");
    std::string out;
    ASSERT_EQ(RunFlash("list --json", out, folder.Env()), 0) << out;
    nlohmann::json listed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(listed.is_discarded()) << out;
    ASSERT_EQ(listed["usb"].size(), 2u) << out;
    EXPECT_EQ(listed["usb"][0]["target"], "usb:04D8:003C:SIMA");
    EXPECT_EQ(listed["usb"][1]["target"], "usb:04D8:003C:SIMB");
    EXPECT_EQ(listed["usb"][1]["product"], "Tarvel Bootloader (simulated)");

    // Two attached devices with the ids: the ids alone name neither, and nothing is sent.
    for (const std::string& usb : {std::string("--usb"), std::string("--usb 04D8:003C")}) {
        EXPECT_EQ(RunFlash("flash " + file.Path() + " -q " + usb, out, folder.Env()), 2) << out;
        EXPECT_NE(out.find("usb:04D8:003C matches 2 attached devices: " + folder.Device(1) +
                           " (serial number 'SIMA'"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("name one: usb:04D8:003C:SIMA, usb:04D8:003C:SIMB"), std::string::npos)
            << out;
    }
    EXPECT_EQ(a->Device().Counters().frames + b->Device().Counters().frames, 0u);
    // A board's result names the device flashed beside the target as it was written.
    std::vector<nlohmann::json> events;
    EXPECT_EQ(RunFlashJson("flash " + file.Path() + " --json --usb 04D8:003C:SIMA", events, {},
                           folder.Env()),
              0);
    auto results = Results(events);
    ASSERT_EQ(results.size(), 1u);
    const nlohmann::json& result = results.begin()->second;
    EXPECT_EQ(result["target"], "usb:04D8:003C:SIMA");
    EXPECT_EQ(result["device_path"], folder.Device(1));
    EXPECT_EQ(result["device_serial_number"], "SIMA");
    // Two boards with the same ids in one run, each picked by its serial number.
    EXPECT_EQ(RunFlash("flash " + other.Path() + " --usb 04D8:003C:SIMB --usb 04D8:003C:SIMA", out,
                       folder.Env()),
              0)
        << out;
    a->Stop();
    b->Stop();
    EXPECT_TRUE(a->Device().Flash() == ImageOf(other.Path()));
    EXPECT_TRUE(b->Device().Flash() == ImageOf(other.Path()));
    EXPECT_EQ(a->Device().Counters().erases, 2u);
    EXPECT_EQ(b->Device().Counters().erases, 1u);
}

namespace {

// Runs a flash of a large firmware on a thread of its own, pulls the device away once it has
// taken `after` reads, and returns what the flash said.
struct VanishingFlash {
    // The status stays -1 if the thread never got to set it, so an unfinished run cannot look like
    // one of the expected statuses.
    int status = -1;
    std::string out;
};

VanishingFlash FlashAndPull(const std::string& arguments, const std::string& env,
                            const std::function<uint32_t()>& taken,
                            const std::function<void()>& pull) {
    CTempFile big(Firmware(21, 0x0000, 0x10000)); // 128 KiB: a few hundred program frames
    VanishingFlash result;
    // The thread alone writes the result until it is joined, and the caller reads it only after
    // that, so no lock is needed.
    std::thread flash([&] {
        result.status = RunFlash("flash " + big.Path() + " -q " + arguments, result.out, env);
    });
    // Forty requests are more than the connect and the erase need on a link without faults, so the
    // flasher is then well inside its several hundred program frames. If it never gets that far,
    // the device is pulled after 20 seconds all the same, so that the test fails instead of
    // hanging.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken() < 40 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The counter function is not called again after this point. It must not be, because pulling
    // may destroy the simulator that it reads.
    pull();
    flash.join();
    return result;
}

void ExpectGaveUpWhileProgramming(const VanishingFlash& r,
                                  const char* hint = "stopped answering while programming") {
    EXPECT_EQ(r.status, 1) << r.out;
    // The two lines must follow each other directly: the erase went through and the silence began
    // while programming, with no completion message between them.
    EXPECT_NE(r.out.find("Flash Erased\nNo Response from the device. Operation failed\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(hint), std::string::npos) << r.out;
}

} // namespace

TEST(VanishingDevices, Udp) {
    CTempFile file(Firmware(22));
    auto sim = std::make_unique<SimOnLoopback>();
    // The port and the target are copied out now, because the simulator is destroyed during the
    // flash and a new one has to take over the same port.
    uint16_t port = sim->server.Port();
    std::string target = sim->Target();
    // Default rounds: after the round without answers the device is asked to connect once more.
    VanishingFlash r = FlashAndPull(
        "--udp " + target, "", [&] { return sim->server.Datagrams(); }, [&] { sim.reset(); });
    // With rounds left, the flasher tries to connect again and reports that this failed. With
    // --rounds 1, as in the two tests below, it reports the silence while programming instead.
    ExpectGaveUpWhileProgramming(r, "no longer answers the connect");
    // Plugged in again on the same port: a new connect flashes.
    CSimServer again({}, {});
    std::string error;
    ASSERT_TRUE(again.Bind("127.0.0.1", port, error)) << error;
    again.Start();
    std::string out;
    EXPECT_EQ(RunFlash("flash " + file.Path() + " -q --udp " + target, out), 0) << out;
}

TEST(VanishingDevices, SerialLine) {
    CTempFile file(Firmware(23));
    auto sim = std::make_unique<CSimServer>(SimDeviceConfig{}, SimFaults{});
    std::string pty, error;
    ASSERT_TRUE(sim->OpenPty(pty, error)) << error;
    sim->Start();
    // The pseudo-terminal's other side closes under the running flash.
    VanishingFlash r = FlashAndPull(
        "--rounds 1 --serial " + pty, "", [&] { return sim->Datagrams(); }, [&] { sim.reset(); });
    ExpectGaveUpWhileProgramming(r);
    CSimServer again({}, {});
    // The new pseudo-terminal may get another name than the old one. OpenPty stores it in the same
    // variable, so the next flash uses the current path.
    ASSERT_TRUE(again.OpenPty(pty, error)) << error;
    again.Start();
    std::string out;
    EXPECT_EQ(RunFlash("flash " + file.Path() + " -q --serial " + pty, out), 0) << out;
}

TEST(VanishingDevices, UsbHid) {
    CTempFile file(Firmware(24));
    SimHidFolder folder;
    auto sim = SimHidDevice(folder.Device(1), "SIM0001");
    // Unplugged: reads and writes of the open device fail from then on.
    VanishingFlash r = FlashAndPull(
        "--rounds 1 --usb", folder.Env(), [&] { return sim->Datagrams(); },
        [&] {
            // The simulator stops answering before the unplugging is announced, and the object
            // itself lives on until the flash has ended.
            sim->Stop();
            sim->UnplugHid();
        });
    ExpectGaveUpWhileProgramming(r);
    // The old device is destroyed first, because the new one is created at the same path.
    sim.reset();
    auto again = SimHidDevice(folder.Device(1), "SIM0001");
    std::string out;
    EXPECT_EQ(RunFlash("flash " + file.Path() + " -q --usb", out, folder.Env()), 0) << out;
    again->Stop();
    EXPECT_TRUE(again->Device().Flash() == ImageOf(file.Path()));
}

// ---- A run does exactly what it was told ----

TEST(RunAsTold, ATargetsFileWithoutTargetsSendsNothing) {
    // The second text holds the simulator's real address behind a comment sign. Should the reader
    // take that line for a target, the datagram count at the end would show it.
    SimOnLoopback sim;
    CTempFile hex(Firmware(31, 0xF000, 0x100));
    for (const std::string& text :
         {std::string(), "# --udp " + sim.Target() + "\n\n   \n", std::string("\n")}) {
        CTempFile targets(text, ".targets");
        std::vector<nlohmann::json> events;
        // Even a run with no target ends with a summary in JSON, here with 0 targets, so a reader
        // of the stream is not left waiting. The plain-text form names the file that was empty.
        EXPECT_EQ(
            RunFlashJson("flash " + hex.Path() + " --json --targets " + targets.Path(), events), 2);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "summary");
        EXPECT_EQ(events.back()["targets"], 0);
        std::string out;
        EXPECT_EQ(RunFlash("erase --targets " + targets.Path(), out), 2);
        EXPECT_NE(out.find(targets.Path() + ": no targets in it"), std::string::npos) << out;
    }
    sim.server.Stop();
    EXPECT_EQ(sim.server.Datagrams(), 0u);
}

// Each way of naming a device must lead to the same identity before the first request goes out.
// Otherwise two workers would send to one board at once and mix their frames.
TEST(RunAsTold, OneDeviceNamedTwoWaysIsRefusedBeforeAnythingIsSent) {
    CTempFile hex(Firmware(32, 0xF000, 0x100));
    CSimServer serial({}, {});
    std::string pty, error;
    ASSERT_TRUE(serial.OpenPty(pty, error)) << error;
    serial.Start();
    // The process id in the name keeps test programs that run at the same time from using each
    // other's link.
    std::string link = "/tmp/tarvel-test-link-" + std::to_string(::getpid());
    ASSERT_EQ(::symlink(pty.c_str(), link.c_str()), 0);
    CTempFile targets("# bench\n--serial " + link + "\n", ".targets");
    // The path keeps its meaning but changes its spelling: /dev/pts/3 becomes /dev//pts/./3. A
    // comparison of the texts would take the two for different ports.
    std::string doubled = "/dev//pts/." + pty.substr(std::string("/dev/pts").size());
    struct Case {
        std::string arguments, expected;
    } cases[] = {
        {"--serial " + pty + " --serial " + doubled, "serial:" + doubled},
        {"--serial " + pty + " --targets " + targets.Path(), targets.Path() + ":2: "},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(RunFlash("flash " + hex.Path() + " " + c.arguments, out), 2) << out;
        EXPECT_NE(out.find("one device named twice: serial:" + pty), std::string::npos) << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
    ::unlink(link.c_str());
    serial.Stop();
    EXPECT_EQ(serial.Device().Counters().versionRequests, 0u);

    // A USB device by serial number, by its node and by bare ids (the first device).
    SimHidFolder folder("/dev/shm");
    auto a = SimHidDevice(folder.Device(1), "SIMA");
    auto b = SimHidDevice(folder.Device(2), "SIMB");
    // The same board is named once by its serial number and then by its node or by ids alone,
    // which pick the first device. Both pairs must be refused although no two of the names are
    // alike.
    for (const std::string& other : {folder.Device(1), std::string("04D8:003C")}) {
        std::string out;
        EXPECT_EQ(RunFlash("flash " + hex.Path() + " --usb 04D8:003C:SIMA --usb " + other, out,
                           folder.Env()),
                  2)
            << out;
        EXPECT_NE(out.find("one device named twice: usb:04D8:003C:SIMA and "), std::string::npos)
            << out;
    }
    std::vector<nlohmann::json> events;
    // Ids without a serial number are refused beside the second board too, and the version
    // counters below show that neither board was asked anything.
    EXPECT_EQ(RunFlashJson("version --json --usb 04D8:003C:SIMB --usb 04D8:003C", events), 2);
    a->Stop();
    b->Stop();
    EXPECT_EQ(a->Device().Counters().versionRequests, 0u);
    EXPECT_EQ(b->Device().Counters().versionRequests, 0u);
}

// With --jobs 1 the second worker starts after the first has finished, and so long after the file
// was rewritten. Both boards must still get the firmware that was there when the run began.
TEST(RunAsTold, OneFirmwarePerRunWhateverHappensToTheFile) {
    std::string first = Firmware(33, 0xE000, 0x400);
    std::vector<uint8_t> expected = ExpectedFlash(first);
    CTempFile hex(first);
    SimOnLoopback sims[2];
    std::vector<nlohmann::json> events;
    bool replaced = false;
    // The file is rewritten in place as soon as the first worker starts.
    int status = RunFlashJson("flash " + hex.Path() + " --json --jobs 1 --udp " + sims[0].Target() +
                                  " --udp " + sims[1].Target(),
                              events, [&](const nlohmann::json& e) {
                                  // The file is overwritten in place and keeps its inode, so an
                                  // open descriptor or a second opening would both see the new
                                  // content. The new firmware has other bounds and another seed,
                                  // which would show in the start, the length and the CRC.
                                  if (e["event"] == "start" && !replaced) {
                                      replaced = true;
                                      FILE* f = std::fopen(hex.Path().c_str(), "wb");
                                      std::string second = Firmware(34, 0xC000, 0x800);
                                      std::fwrite(second.data(), 1, second.size(), f);
                                      std::fclose(f);
                                  }
                              });
    EXPECT_TRUE(replaced);
    EXPECT_EQ(status, 0);
    auto results = Results(events);
    ASSERT_EQ(results.size(), 2u);
    const auto& one = results["udp:" + sims[0].Target()];
    const auto& two = results["udp:" + sims[1].Target()];
    EXPECT_EQ(one["crc"], two["crc"]);
    EXPECT_EQ(one["start"], two["start"]);
    EXPECT_EQ(one["length"], two["length"]);
    for (auto& sim : sims) {
        sim.server.Stop();
        EXPECT_TRUE(sim.server.Device().Flash() == expected) << sim.Target();
    }

    // Standard input is read whole once, for one target and for many.
    CTempFile again(first);
    SimOnLoopback more[2];
    std::string out;
    EXPECT_EQ(RunFlash("info - < " + again.Path(), out), 0) << out;
    EXPECT_NE(out.find("start: 0x9D00E000"), std::string::npos) << out;
    EXPECT_EQ(RunFlash("flash - -q --udp " + more[0].Target() + " < " + again.Path(), out), 0)
        << out;
    // Standard input can be read just once, so two workers can share it only if the run read it
    // before they started.
    EXPECT_EQ(RunFlash("flash - -q --udp " + more[0].Target() + " --udp " + more[1].Target() +
                           " < " + again.Path(),
                       out),
              0)
        << out;
    for (auto& sim : more) {
        sim.server.Stop();
        EXPECT_TRUE(sim.server.Device().Flash() == expected) << sim.Target();
    }
}

TEST(RunAsTold, ARefusedRunStillAnswersInJson) {
    SimOnLoopback sims[2];
    std::string both = " --udp " + sims[0].Target() + " --udp " + sims[1].Target();
    CTempFile damaged(Lines({":020000041D00DD", " :10000000000102030405060708090A0B0C0D0E0F78"}));
    struct Case {
        std::string arguments, reason;
    } cases[] = {
        {"flash /nonexistent/fw.hex --json" + both, "No such file or directory"},
        {"flash " + damaged.Path() + " --json" + both, "damaged hex file"},
        {"verify /tmp --json" + both, "Is a directory"},
        {"version --json" + both + " --rounds 2",
         "--rounds belongs to the flash and station commands"},
    };
    for (const auto& c : cases) {
        std::vector<nlohmann::json> events;
        EXPECT_EQ(RunFlashJson(c.arguments, events), 2) << c.arguments;
        auto results = Results(events);
        ASSERT_EQ(results.size(), 2u) << c.arguments;
        std::string lines;
        for (auto& [target, result] : results) {
            EXPECT_EQ(result["status"], "refused");
            EXPECT_EQ(result["exit"], 2);
            EXPECT_NE(result.value("error", "").find(c.reason), std::string::npos) << result;
            EXPECT_TRUE(result.contains("started") && result.contains("ended")) << result;
            lines += result.dump() + "\n";
        }
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "summary");
        EXPECT_EQ(events.back()["failed"], 2);
        // Read back, the refused lines are no boards flashed; --status finds them.
        CTempFile told(lines, ".jsonl");
        std::vector<nlohmann::json> summary;
        EXPECT_EQ(RunFlashJson("history " + told.Path() + " --summary --json", summary), 0);
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0]["boards"], 0) << summary[0];
        std::string listed;
        EXPECT_EQ(RunFlash("history " + told.Path() + " --status refused", listed), 0);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3) << listed; // heading, two
    }
    for (auto& sim : sims) {
        sim.server.Stop();
        EXPECT_EQ(sim.server.Datagrams(), 0u);
    }
}

TEST(RunAsTold, FilesThatCannotBeFlashedAreRefusedUpFront) {
    const std::string good = ":10000000000102030405060708090A0B0C0D0E0F78";
    // The second case computes a range: the base 0x1D4F with offset 0xFFF8 is 0x9D4FFFF8, and 16
    // bytes from there end at 0x9D500007, eight bytes past the window's last address 0x9D4FFFFF.
    // The third case cuts a record off after 20 characters. In the ELF case the literal is split
    // because an E right after \x7F would be read as a further hex digit.
    struct Case {
        std::string text;
        const char* what;
        int status;
    } cases[] = {
        {Lines({":020000041D00DD", ("  " + good).c_str(), ":00000001FF"}),
         ":2: record hidden behind 2 leading blanks", 2},
        {Lines({":020000041D4F8E", ":10FFF800000102030405060708090A0B0C0D0E0F81"}),
         ":2: data 0x9D4FFFF8..0x9D500007 runs past the end of the program flash", 2},
        {Lines({":020000041D00DD"}) + good.substr(0, 20), ":2: the file is truncated", 2},
        {"\x7F"
         "ELF binary\n\x01\x02",
         "damaged ELF file", 2},
        {"hello\nworld\n", "not a firmware file: expected Intel HEX, S-record or ELF", 2},
    };
    for (const auto& c : cases) {
        CTempFile hex(c.text);
        SimOnLoopback sim;
        std::string out;
        EXPECT_EQ(RunFlash("flash " + hex.Path() + " --udp " + sim.Target(), out), c.status) << out;
        EXPECT_NE(out.find(c.what), std::string::npos) << out;
        EXPECT_EQ(RunFlash("info " + hex.Path(), out), c.status) << out;
        EXPECT_NE(out.find(c.what), std::string::npos) << out;
        sim.server.Stop();
        EXPECT_EQ(sim.server.Datagrams(), 0u);
    }
    // A byte-order mark is skipped; a file without an end-of-file record flashes with a word.
    std::string text = Firmware(35, 0xF000, 0x100);
    // Everything from the last end-of-file record on is cut away, so the file stops after the boot
    // flash word.
    text.erase(text.rfind(":00000001FF"));
    CTempFile hex("\xEF\xBB\xBF" + text);
    SimOnLoopback sim;
    std::string out;
    EXPECT_EQ(RunFlash("flash " + hex.Path() + " -q --udp " + sim.Target(), out), 0) << out;
    EXPECT_NE(out.find("has no end-of-file record"), std::string::npos) << out;
    sim.server.Stop();
    // The expectation is computed from the text without the byte-order mark, because the test's
    // reader would skip a first line that does not begin with a colon.
    EXPECT_TRUE(sim.server.Device().Flash() == ExpectedFlash(text));
    // Not a file at all.
    EXPECT_EQ(RunFlash("info /dev/null", out), 2);
    EXPECT_NE(out.find("a device node, not a file"), std::string::npos) << out;
}

TEST(RunAsTold, ASecondFlasherOfTheSameDeviceIsRefused) {
    SimOnLoopback sim;
    CTargetLock held;
    std::string error;
    // The lock is taken by the test process itself under the same name the flasher uses for this
    // target, so the refusal must give the test's own process id. After the release the same
    // command goes through.
    ASSERT_TRUE(held.Acquire("udp:" + sim.Target(), error)) << error;
    std::string out;
    EXPECT_EQ(RunFlash("version --udp " + sim.Target(), out), 2) << out;
    EXPECT_NE(out.find("another tarvel-flash (process " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << out;
    held.Release();
    EXPECT_EQ(RunFlash("version --udp " + sim.Target(), out), 0) << out;
}

TEST(RunAsTold, TheLiveDisplayFitsAnEightyColumnTerminal) {
    CTempFile hex(Firmware(36, 0xE000, 0x400));
    // Three boards behind long stable names, as /dev/serial/by-id/ gives them.
    std::vector<std::unique_ptr<CSimServer>> boards;
    std::vector<std::string> links;
    std::string arguments;
    // The folder's name carries the process id, so test programs running side by side do not meet
    // in it.
    std::string folder = "/tmp/tarvel-test-by-id-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (int k = 1; k <= 3; ++k) {
        auto board = std::make_unique<CSimServer>(SimDeviceConfig{}, SimFaults{});
        std::string pty, error;
        ASSERT_TRUE(board->OpenPty(pty, error)) << error;
        board->Start();
        links.push_back(folder + "/usb-Tarvel_Bootloader_Board_00" + std::to_string(k) +
                        "-if00-port0");
        ASSERT_EQ(::symlink(pty.c_str(), links.back().c_str()), 0);
        arguments += " --serial " + links.back();
        boards.push_back(std::move(board));
    }
    // The size is given to forkpty so that the terminal has its 80 columns before the flasher
    // first asks for them.
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    int master = -1;
    // The child's output is a real terminal this way. Through a pipe, as in RunFlash, the flasher
    // could tell that nobody is watching and would have no screen width to keep to.
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string command = std::string(TARVEL_FLASH_PATH) + " flash " + hex.Path() + arguments;
        // The shell splits the command into words. Should it not start, _exit ends the child at
        // once, without running the test program's own clean-up or its remaining tests a second
        // time.
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    // On Linux reading the master side fails with an error, not with 0, once the child has closed
    // the terminal, and the loop ends on either. The output is read to the end before waitpid,
    // because a child that fills the terminal's buffer would otherwise block for good.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        screen.append(buffer, static_cast<size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    ::close(master);
    for (const auto& link : links)
        ::unlink(link.c_str());
    ::rmdir(folder.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    // Without its control sequences, no line is wider than the terminal.
    std::string plain;
    for (size_t k = 0; k < screen.size(); ++k) {
        // A control sequence runs from the escape character to the first letter, so "\x1b[2K"
        // disappears completely. The increment in the inner condition leaves k on that letter, and
        // the outer loop then steps past it.
        if (screen[k] == '\x1b') {
            while (k + 1 < screen.size() && !std::isalpha(static_cast<unsigned char>(screen[++k])))
                ;
            continue;
        }
        // A carriage return starts the line over on the screen, so each redraw is measured as a
        // line of its own. Joined together, the redraws would look far wider than the terminal.
        plain += screen[k] == '\r' ? '\n' : screen[k];
    }
    std::istringstream lines(plain);
    std::set<std::string> tableNames;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("tarvel-flash: warning: ", 0) == 0)
            continue; // the file's, told once before the display, as any message
        // At most 79 characters are allowed, which leaves the last column free.
        EXPECT_LT(line.size(), 80u) << line;
        // Picks the table rows of finished boards by their version and status, and takes the first
        // word as the name. Only names with the three dots count, as those are the shortened ones.
        // Collected in a set, two boards with the same short name would give fewer than three
        // entries.
        if (line.find(" 1.2     ok ") != std::string::npos && line.find("...") != std::string::npos)
            tableNames.insert(line.substr(0, line.find(' ')));
    }
    // Long names are shortened in the middle and still tell the boards apart.
    EXPECT_EQ(tableNames.size(), 3u) << plain;
}

namespace {

// Runs a shell command line (its output unread, unless it sends it somewhere itself); returns its
// exit status and its standard error.
int RunShell(const std::string& line, std::string& errors) {
    CTempFile err("", ".err");
    // The line is put between single quotes, so it must not contain any itself. A redirection
    // inside the line applies before the outer one to /dev/null, which catches only what is left.
    // Bash is named because some callers use PIPESTATUS, which a plain sh may lack.
    int status = std::system(("bash -c '" + line + "' >/dev/null 2>" + err.Path()).c_str());
    errors = ReadFileText(err.Path());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returning a std::string lets callers join it to literals with +, which two plain character
// arrays would not allow.
std::string Flasher() {
    return TARVEL_FLASH_PATH;
}

} // namespace

TEST(TrueReports, OutputsNeverOverwriteInputs) {
    const std::string text = Firmware(31, 0xFF00, 0x100);
    CTempFile hex(text);
    CTempFile targets("--udp 127.0.0.1:9\n", ".txt");
    CTempFile counter("41\n", ".count");
    const std::string serial =
        " --serial-number 0x9D400000:4 --serial-number-file " + counter.Path();
    // The record of a board flashed before: no output of a later run may land on it.
    const std::string before = "{\"event\":\"result\",\"schema\":1,\"target\":\"udp:127.0.0.1:9\","
                               "\"status\":\"ok\",\"exit\":0,\"seconds\":1.0}\n";
    CTempFile results(before, ".jsonl");
    const std::string recorded = " --results " + results.Path();
    SimOnLoopback sim;
    // Another name for each input: the same file by device and inode.
    std::string hexLink = hex.Path() + ".link";
    std::string targetsLink = targets.Path() + ".link";
    ASSERT_EQ(::link(hex.Path().c_str(), hexLink.c_str()), 0);
    ASSERT_EQ(::symlink(targets.Path().c_str(), targetsLink.c_str()), 0);
    struct Case {
        std::string line, refusal;
    } cases[] = {
        {"info " + hex.Path() + " --write-image " + hexLink, "is the firmware file"},
        {"flash " + hex.Path() + " --udp " + sim.Target() + " --trace " + hexLink,
         "is the firmware file"},
        {"version --targets " + targets.Path() + " --trace " + targetsLink, "is the targets file"},
        {"info " + hex.Path() + " >> " + hexLink, "standard output is the firmware file"},
        {"flash " + hex.Path() + " --json --udp " + sim.Target() + " >> " + hex.Path(),
         "standard output is the firmware file"},
        {"flash " + hex.Path() + " --udp " + sim.Target() + serial + " --trace " + counter.Path(),
         "is the serial number file"},
        {"flash " + hex.Path() + " --udp " + sim.Target() + serial + " --trace " + counter.Path() +
             ".lock",
         "is the serial number file"},
        {"flash " + hex.Path() + " --udp " + sim.Target() + " --results " + hexLink,
         "--results '" + hexLink + "' is the firmware file"},
        {"station " + hex.Path() + " --udp " + sim.Target() + serial + " --results " +
             counter.Path(),
         "is the serial number file"},
        {"flash " + hex.Path() + " --udp " + sim.Target() + recorded + " --trace " + results.Path(),
         "--trace '" + results.Path() + "' is the results file"},
        {"flash " + hex.Path() + " --json --udp " + sim.Target() + recorded + " >> " +
             results.Path(),
         "standard output is the results file"},
        {"station " + hex.Path() + " --json --udp " + sim.Target() + recorded + " >> " +
             results.Path(),
         "standard output is the results file"},
        // Standard error is the record: the reason goes to standard output, nothing to the file.
        {"flash " + hex.Path() + " --udp " + sim.Target() + recorded + " 2>> " + results.Path(),
         ""},
    };
    for (const auto& c : cases) {
        std::string errors;
        EXPECT_EQ(RunShell(Flasher() + " " + c.line, errors), 2) << c.line;
        EXPECT_NE(errors.find(c.refusal), std::string::npos) << c.line << "\n" << errors;
        EXPECT_EQ(ReadFileText(hex.Path()), text) << c.line;
        EXPECT_EQ(ReadFileText(targets.Path()), "--udp 127.0.0.1:9\n") << c.line;
        EXPECT_EQ(ReadFileText(counter.Path()), "41\n") << c.line;
        EXPECT_EQ(ReadFileText(results.Path()), before) << c.line;
    }
    std::remove((counter.Path() + ".lock").c_str());
    // A trace down the device's own serial port: refused before anything is sent.
    CSimServer board({}, {});
    std::string port, error;
    ASSERT_TRUE(board.OpenPty(port, error)) << error;
    board.Start();
    std::string errors;
    EXPECT_EQ(
        RunShell(Flasher() + " flash " + hex.Path() + " --serial " + port + " --trace " + port,
                 errors),
        2);
    EXPECT_NE(errors.find("is the port of the target serial:" + port), std::string::npos) << errors;
    board.Stop();
    EXPECT_EQ(board.Device().Counters().erases, 0u);
    sim.server.Stop();
    EXPECT_EQ(sim.server.Datagrams(), 0u);
    std::remove(hexLink.c_str());
    std::remove(targetsLink.c_str());
}

TEST(TrueReports, FileWarningsAreEventsBeforeTheResults) {
    // A comment line, no end-of-file record and a word in boot flash: three warnings, in JSON
    // before any result.
    std::string text = Firmware(32, 0xFF00, 0x100);
    text = "; Tarvel test build\n" + text.substr(0, text.rfind(":00000001FF"));
    CTempFile hex(text);
    SimOnLoopback a, b;
    // One run without a device, one with a single target and one with two. Each must give exactly
    // three warnings: with two workers a warning could easily come twice.
    for (const std::string& line :
         {"info " + hex.Path() + " --json", "flash " + hex.Path() + " --json --udp " + a.Target(),
          "flash " + hex.Path() + " --json --udp " + a.Target() + " --udp " + b.Target()}) {
        std::vector<nlohmann::json> events;
        EXPECT_EQ(RunFlashJson(line, events), 0) << line;
        std::vector<std::string> warnings;
        bool resultSeen = false;
        for (const auto& e : events) {
            if (e.value("event", "") == "result")
                resultSeen = true;
            if (e.value("event", "") != "warning")
                continue;
            // Results may start only after all warnings are out, so that a reader knows about the
            // file before it judges a board.
            EXPECT_FALSE(resultSeen) << line;
            EXPECT_EQ(e["file"], hex.Path());
            warnings.push_back(e["message"]);
        }
        ASSERT_EQ(warnings.size(), 3u) << line;
        EXPECT_EQ(warnings[0].rfind(hex.Path() + ":1: a line that is not a record was skipped", 0),
                  0u)
            << warnings[0];
        EXPECT_NE(warnings[1].find("no end-of-file record"), std::string::npos) << warnings[1];
        EXPECT_EQ(warnings[2], "'" + hex.Path() +
                                   "': 4 bytes at 0x9FC00000..0x9FC00003 lie outside the flash "
                                   "window 0x9D000000..0x9D4FFFFF: they are sent but not verified")
            << warnings[2];
    }
}

TEST(TrueReports, OutputThatCannotBeWrittenEndsTheRunWithStatusTwo) {
    CTempFile hex(Firmware(33, 0xF000, 0x100));
    SimOnLoopback sim;
    // /dev/full opens like any file, but each write to it fails for lack of space. It thus shows
    // whether the flasher checks the result of its writes, for standard output, the trace and the
    // image alike.
    const std::string flash = Flasher() + " flash " + hex.Path() + " --udp " + sim.Target();
    // In the lines with a pipe, head takes one byte and leaves, so that later writes meet a pipe
    // without a reader. The exit with PIPESTATUS[0] hands on the flasher's status, since the shell
    // would otherwise give that of head.
    struct Case {
        std::string line, message;
    } cases[] = {
        {Flasher() + " info " + hex.Path() + " > /dev/full", "standard output"},
        {Flasher() + " info " + hex.Path() + " --json > /dev/full", "standard output"},
        {flash + " > /dev/full", "standard output"},
        {flash + " --json > /dev/full", "standard output"},
        {flash + " -q --trace /dev/full", "the trace file '/dev/full'"},
        {Flasher() + " info " + hex.Path() + " --write-image /dev/full", "/dev/full"},
        // A reader that goes away: the rest of the run meets a closed pipe.
        {flash + " --json | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}", "standard output"},
        {Flasher() + " version --json --udp " + sim.Target() + " --udp 127.0.0.1:9 | head -c 1 " +
             ">/dev/null; exit ${PIPESTATUS[0]}",
         "standard output"},
    };
    for (const auto& c : cases) {
        std::string errors;
        EXPECT_EQ(RunShell(c.line, errors), 2) << c.line << "\n" << errors;
        EXPECT_NE(errors.find("cannot write"), std::string::npos) << c.line << "\n" << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.line << "\n" << errors;
    }
    // A small file system that is full, mounted where only the command sees it.
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    // The temporary file lends only its unique name: it is removed and a folder is made in its
    // place, to mount on.
    CTempFile dir("", ".d");
    std::remove(dir.Path().c_str());
    ASSERT_EQ(::mkdir(dir.Path().c_str(), 0755), 0);
    // The mount happens in a namespace of its own and vanishes with the shell. The file system
    // holds 12 KiB and the filler writes all 12288 bytes, so the flasher can still create its
    // output file but has no room for content. The double quote opened here is closed where the
    // command is appended, so the command must not contain one.
    const std::string full = "unshare -m sh -c \"mount -t tmpfs -o size=12k tmpfs " + dir.Path() +
                             " && (head -c 12288 /dev/zero > " + dir.Path() +
                             "/filler 2>/dev/null; true) && exec ";
    for (const std::string& command : {flash + " --json > " + dir.Path() + "/out.json",
                                       flash + " -q --trace " + dir.Path() + "/trace.txt"}) {
        std::string errors;
        // Unlike /dev/full, this is an ordinary file. The error may therefore show up late, when
        // buffered data is finally written, and must still end the run with status 2.
        EXPECT_EQ(RunShell(full + command + "\"", errors), 2) << command << "\n" << errors;
        EXPECT_NE(errors.find("No space left on device"), std::string::npos) << command << "\n"
                                                                             << errors;
    }
    ::rmdir(dir.Path().c_str());
}

TEST(Gang, AHangUpEndsEveryWorkerWithItsResult) {
    CTempFile hex(Firmware(34, 0xF800, 0x200));
    SimDeviceConfig slowErase;
    slowErase.eraseDelayMs = 8000;
    SimOnLoopback a({}, slowErase), b({}, slowErase), c({}, slowErase);
    std::vector<nlohmann::json> events;
    std::vector<pid_t> workers;
    pid_t parent = -1;
    bool hungUp = false;
    int status = RunFlashJson("flash " + hex.Path() + " --json --udp " + a.Target() + " --udp " +
                                  b.Target() + " --udp " + c.Target(),
                              events, [&](const nlohmann::json& e) {
                                  // Each start event adds a worker, and the hang-up is sent once
                                  // all three are known and one of them is erasing. The
                                  // eight-second erases make sure that none of them has finished
                                  // by then.
                                  if (e["event"] == "start") {
                                      workers.push_back(e["pid"].get<pid_t>());
                                      parent = ParentOf(workers.back());
                                  }
                                  if (!hungUp && e["event"] == "phase" && e["phase"] == "erasing" &&
                                      workers.size() == 3 && parent > 0) {
                                      kill(parent, SIGHUP);
                                      hungUp = true;
                                  }
                              });
    ASSERT_TRUE(hungUp);
    EXPECT_EQ(status, 2);
    auto results = Results(events);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& [name, result] : results)
        EXPECT_EQ(result["error"], "interrupted") << name;
    EXPECT_EQ(events.back()["event"], "summary");
    // Signal 0 sends nothing and only asks whether the process exists. A result other than 0 means
    // that it is gone, so no worker goes on flashing after the run has ended.
    for (pid_t worker : workers)
        EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " left behind";
}

// A hang-up that comes while the workers are still starting (before they can take a signal as a
// request to stop) is an interruption all the same, never a worker "killed".
TEST(Gang, AHangUpAsTheWorkersStartIsAnInterruption) {
    CTempFile hex(Firmware(34, 0xF800, 0x200));
    SimDeviceConfig slowErase; // no worker ends before the hang-up
    slowErase.eraseDelayMs = 8000;
    SimOnLoopback a({}, slowErase), b({}, slowErase), c({}, slowErase);
    std::vector<nlohmann::json> events;
    bool hungUp = false;
    int status =
        RunFlashJson("flash " + hex.Path() + " --json --udp " + a.Target() + " --udp " +
                         b.Target() + " --udp " + c.Target(),
                     events, [&](const nlohmann::json& e) {
                         // The signal is sent at the first start event, when the other workers may
                         // not even exist yet. The long erases keep the workers that do run from
                         // finishing first.
                         pid_t parent =
                             e["event"] == "start" ? ParentOf(e["pid"].get<pid_t>()) : -1;
                         if (!hungUp && parent > 0) { // never -1: that would signal every process
                             kill(parent, SIGHUP);
                             hungUp = true;
                         }
                     });
    ASSERT_TRUE(hungUp);
    EXPECT_EQ(status, 2);
    auto results = Results(events);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& [name, result] : results)
        EXPECT_EQ(result.value("error", std::string()).rfind("interrupted", 0), 0u)
            << name << ": " << result.dump();
}

TEST(RunAsTold, OneLockForEveryUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user";
    SimOnLoopback sim;
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR=";
    std::string reach;
    if (RunShell(asNobody + "/var/tmp test -x " + Flasher(), reach) != 0)
        GTEST_SKIP() << "the second user cannot reach " << Flasher() << " (a private build folder)";
    CTargetLock held; // as root, whatever its TMPDIR
    std::string error, errors;
    ASSERT_TRUE(held.Acquire("udp:" + sim.Target(), error)) << error;
    std::string path = CTargetLock::PathOf("udp:" + sim.Target());
    EXPECT_EQ(
        RunShell(asNobody + "/var/tmp " + Flasher() + " version --udp " + sim.Target(), errors), 2)
        << errors;
    EXPECT_NE(errors.find("another tarvel-flash (process " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << errors;
    held.Release();
    EXPECT_EQ(
        RunShell(asNobody + "/nonexistent " + Flasher() + " version --udp " + sim.Target(), errors),
        0)
        << errors;
    // No lock file outlives its run, for a board that answered or one that does not exist.
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(RunShell(Flasher() + " version --serial /dev/tarvel-no-such-port", errors), 2);
    EXPECT_NE(::stat(CTargetLock::PathOf("serial:/dev/tarvel-no-such-port").c_str(), &st), 0);
    // Where /run/lock is not writable: a shared folder of mode 1777, made when missing.
    CTempFile base("", ".d");
    std::remove(base.Path().c_str());
    ASSERT_EQ(::mkdir(base.Path().c_str(), 0755), 0);
    std::string folder = SharedLockFolder(base.Path());
    EXPECT_EQ(folder, base.Path() + "/tarvel-lock/");
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ::rmdir(folder.c_str());
    ASSERT_EQ(::symlink("/tmp", (base.Path() + "/tarvel-lock").c_str()), 0);
    EXPECT_EQ(SharedLockFolder(base.Path()), ""); // never through a planted link
    std::remove((base.Path() + "/tarvel-lock").c_str());
    ::rmdir(base.Path().c_str());
}

TEST(Gang, EveryWorkerStartsUnderALowOpenFileLimit) {
    // 600 targets at --jobs 1000 would need 1,200 pipes at once: under a hard limit of 1024 the
    // run takes them in turns, and under a soft one it raises the limit.
    std::string lines;
    for (int k = 0; k < 600; ++k)
        lines += "--serial /dev/tarvel-missing-" + std::to_string(k) + "\n";
    CTempFile targets(lines, ".txt");
    // Without a letter, ulimit sets both limits, so the flasher cannot raise them and must reuse
    // descriptors. With -S it sets the soft limit only, which a process may raise up to the hard
    // one.
    for (const char* limit : {"ulimit -n 1024", "ulimit -Sn 1024"}) {
        CTempFile out("", ".json");
        std::string errors;
        // None of the ports exists, so each target ends in an error and the run in status 2. The
        // test can tell this expected error from a worker that could not be started by the text of
        // the message.
        EXPECT_EQ(RunShell(std::string(limit) + "; " + Flasher() + " version --json --jobs 1000 " +
                               "--targets " + targets.Path() + " > " + out.Path(),
                           errors),
                  2)
            << limit;
        std::istringstream in(ReadFileText(out.Path()));
        std::string line;
        int results = 0, unstarted = 0;
        while (std::getline(in, line)) {
            auto e = nlohmann::json::parse(line, nullptr, false);
            if (e.is_discarded() || e.value("event", "") != "result")
                continue;
            ++results;
            // The comparison gives 0 or 1, so the sum counts the results whose worker failed to
            // start.
            unstarted += e.value("error", "").find("cannot start a worker") != std::string::npos;
        }
        EXPECT_EQ(results, 600) << limit;
        EXPECT_EQ(unstarted, 0) << limit << "\n" << errors.substr(0, 2000);
    }
}

TEST(RunAsTold, AnInterruptBeforeTheRunStartsStillEndsWithItsResults) {
    // SIGINT already pending when the program starts (sent before it could set its handler):
    // every target ends "interrupted", the summary follows, and the status is 2.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
        // Blocked first and then raised, the signal stays pending. Both the mask and the pending
        // signal survive execl, so the flasher starts with a SIGINT that is delivered once it
        // unblocks it. Without the block the child would die before reaching execl.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        raise(SIGINT);
        dup2(out[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execl(TARVEL_FLASH_PATH, "tarvel-flash", "version", "--json", "--udp", "127.0.0.1:9",
              "--udp", "127.0.0.1:19", nullptr);
        // Reached only when execl fails. The status 127 differs from the expected 2, so this
        // cannot pass unnoticed.
        _exit(127);
    }
    // The parent must close its copy of the writing end. As long as one is open, the reading loop
    // below would never see the end of the pipe.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::vector<nlohmann::json> events;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        events.push_back(nlohmann::json::parse(line));
    auto results = Results(events);
    ASSERT_EQ(results.size(), 2u) << text;
    for (const auto& [name, result] : results)
        EXPECT_NE(result.value("error", "").find("interrupted"), std::string::npos) << name;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "summary");
}

TEST(CommandLine, AUtf16FileIsNamedAsSuch) {
    // Notepad saves "Unicode" as UTF-16: the file is named as such, with the remedy, and
    // nothing is sent.
    std::string utf8 = Lines({":020000041D00DD", ":0400000001020304F2", ":00000001FF"}, "\r\n");
    // The file is tried with the UTF-16 mark for little-endian text and without any mark, where
    // the zero bytes alone must give it away.
    for (const std::string& mark : {std::string("\xFF\xFE"), std::string()}) {
        std::string utf16 = mark;
        for (char c : utf8) {
            // For ASCII text, the little-endian UTF-16 form is each character followed by a zero
            // byte.
            utf16 += c;
            utf16 += '\0';
        }
        CTempFile hex(utf16);
        SimOnLoopback sim;
        std::string out;
        EXPECT_EQ(RunFlash("flash " + hex.Path() + " --udp " + sim.Target(), out), 2) << out;
        EXPECT_NE(out.find("' is UTF-16 text, which Notepad can write: save it as UTF-8 or ANSI"),
                  std::string::npos)
            << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        sim.server.Stop();
        EXPECT_EQ(sim.server.Datagrams(), 0u);
    }
}

namespace {

constexpr uint32_t SERIAL_AT = 0x1D400000; // inside the window, outside every test firmware

// The number a board's flash holds at SERIAL_AT (4 bytes, little-endian); -1 when erased.
int64_t SerialIn(const CSimServer& server) {
    const auto& flash = server.Device().Flash();
    // The simulator's flash is indexed from the start of the window. With the address bit taken
    // off the window's base, 0x1D400000 - 0x1D000000 gives the index 0x400000.
    size_t at = SERIAL_AT - (FLASH_IMAGE_BASE & ~DATA_ADDRESS_BIT);
    uint32_t value = 0;
    // Goes from the highest byte down, so each step shifts the earlier ones up. The bytes 88 13 00
    // 00 make 0x1388, which is 5000.
    for (int k = 3; k >= 0; --k)
        value = value << 8 | flash[at + static_cast<size_t>(k)];
    // Four erased bytes read as 0xFFFFFFFF, so that number could not be told from an empty place;
    // the tests stay far below it. The signed 64-bit result leaves room for -1 beside all other
    // values.
    return value == 0xFFFFFFFF ? -1 : int64_t{value};
}

std::string CounterText(const std::string& path) {
    // Drops the line feeds at the end, so a test can compare the digits alone.
    std::string text = ReadFileText(path);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

// Eight boards are flashed in one run. Each number is checked from both sides, in the board's
// flash and in its result, and the counter must end one past the last number given.
TEST(SerialNumbers, EachBoardOfARunGetsItsOwnNumberWrittenAndVerified) {
    std::string text = Firmware(5, 0xF000, 0x100);
    CTempFile hex(text);
    CTempFile counter("", ".count");
    std::remove(counter.Path().c_str()); // made by the run from --serial-number-start
    SimOnLoopback sims[8];
    std::string targets;
    for (auto& sim : sims)
        targets += " --udp " + sim.Target();
    std::vector<nlohmann::json> events;
    EXPECT_EQ(RunFlashJson("flash " + hex.Path() + " --json --serial-number 0x1D400000" +
                               " --serial-number-file " + counter.Path() +
                               " --serial-number-start 5000" + targets,
                           events),
              0);
    std::set<int64_t> numbers;
    auto results = Results(events);
    ASSERT_EQ(results.size(), 8u);
    std::vector<uint8_t> expected = ExpectedFlash(text);
    for (auto& sim : sims) {
        sim.server.Stop();
        const nlohmann::json& result = results["udp:" + sim.Target()];
        EXPECT_EQ(result["status"], "ok") << result;
        int64_t held = SerialIn(sim.server);
        // The fallback of -2 differs from the -1 that SerialIn returns for an erased place. A
        // missing number in the result therefore never matches a board without one.
        EXPECT_EQ(result.value("serial_number", int64_t{-2}), held) << result;
        numbers.insert(held);
        // The rest of the flash is the firmware; the board's CRC covers its number too.
        std::vector<uint8_t> flash = sim.server.Device().Flash();
        size_t at = SERIAL_AT - (FLASH_IMAGE_BASE & ~DATA_ADDRESS_BIT);
        // The four bytes of the number are set back to the erased value in a copy. What remains
        // has to equal the firmware, so writing the number disturbed nothing else.
        std::fill(flash.begin() + static_cast<long>(at), flash.begin() + static_cast<long>(at) + 4,
                  0xFF);
        EXPECT_TRUE(flash == expected);
        // The result's CRC includes the number, whereas the CRC listed for the file does not, so
        // the two must differ. If they were equal, the number would have been written without
        // being verified.
        EXPECT_NE(result["crc"], results.begin()->second["files"][0]["crc"]);
        // The verified range runs from the first firmware byte at index 0xF000 to the end of the
        // number at 0x400004, with the erased gap between them.
        EXPECT_EQ(result["length"], 0x400004u - 0xF000u);
    }
    EXPECT_EQ(numbers, (std::set<int64_t>{5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007}));
    EXPECT_EQ(CounterText(counter.Path()), "5008");
}

// A counter saved by Windows tools: with a UTF-8 byte-order mark, or as UTF-16 behind its mark
// (PowerShell 5.1's `echo 1000 > serial.txt`). Its number is read; the run writes the next back
// plainly.
TEST(SerialNumbers, ACounterSavedWithAByteOrderMarkOrAsUtf16IsRead) {
    CTempFile hex(Firmware(5, 0xF000, 0x100));
    const std::string utf16 = std::string("\xFF\xFE") + std::string("1\0"
                                                                    "0\0"
                                                                    "0\0"
                                                                    "0\0"
                                                                    "\r\0\n\0",
                                                                    12);
    for (const std::string& saved : {std::string("\xEF\xBB\xBF"
                                                 "1000\r\n"),
                                     utf16}) {
        CTempFile counter(saved, ".count");
        SimOnLoopback sim;
        std::vector<nlohmann::json> events;
        EXPECT_EQ(RunFlashJson("flash " + hex.Path() + " --json --serial-number 0x1D400000" +
                                   " --serial-number-file " + counter.Path() + " --udp " +
                                   sim.Target(),
                               events),
                  0);
        auto results = Results(events);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.begin()->second["serial_number"], 1000) << results.begin()->second;
        EXPECT_EQ(CounterText(counter.Path()), "1001");
    }
}

TEST(SerialNumbers, TwoRunsAtOnceHandOutDisjointNumbers) {
    CTempFile hex(Firmware(6, 0xFC00, 0x10));
    CTempFile counter("100\n", ".count");
    SimOnLoopback sims[8];
    std::string halves[2];
    // Integer division puts boards 0 to 3 into the first run and 4 to 7 into the second.
    for (int k = 0; k < 8; ++k)
        halves[k / 4] += " --udp " + sims[k].Target();
    int status[2] = {-1, -1};
    std::vector<std::thread> runs;
    // The index is captured by value, because the loop variable changes while the threads run.
    // Each thread writes only its own element of status, which is read after both are joined.
    for (int k = 0; k < 2; ++k)
        runs.emplace_back([&, k] {
            std::vector<nlohmann::json> events;
            status[k] =
                RunFlashJson("flash " + hex.Path() + " --json -q --serial-number " +
                                 "0x9D400000:4 --serial-number-file " + counter.Path() + halves[k],
                             events);
        });
    for (auto& run : runs)
        run.join();
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0);
    std::set<int64_t> numbers;
    for (auto& sim : sims) {
        sim.server.Stop();
        numbers.insert(SerialIn(sim.server));
    }
    // Eight different numbers with 100 as the lowest and 107 as the highest can only be 100 to
    // 107. So no number was given twice and none was skipped, even though two processes shared the
    // counter.
    EXPECT_EQ(numbers.size(), 8u);
    EXPECT_EQ(*numbers.begin(), 100);
    EXPECT_EQ(*numbers.rbegin(), 107);
    EXPECT_EQ(CounterText(counter.Path()), "108");
}

// A counter named through a symbolic link is the file it points to: two runs, one naming the
// link and one the file, hand out no number twice, and the counter keeps its mode. A counter
// with a second name (a hard link), or more than one number, is refused before any board; a
// user's file named as the counter's temporary was once is never touched.
TEST(SerialNumbers, ACounterIsOneFileWhateverItIsCalled) {
    CTempFile hex(Firmware(7, 0xFC00, 0x10));
    CTempFile counter("200\n", ".count");
    ASSERT_EQ(::chmod(counter.Path().c_str(), 0660), 0);
    const std::string link = counter.Path() + ".link";
    ASSERT_EQ(::symlink(counter.Path().c_str(), link.c_str()), 0);
    CTempFile usersFile("a user's notes\n");
    // The user's file is moved to the name of the counter with .tmp added. It has to survive the
    // runs with its content unchanged.
    ASSERT_EQ(::rename(usersFile.Path().c_str(), (counter.Path() + ".tmp").c_str()), 0);
    SimOnLoopback sims[6];
    int status[2] = {-1, -1};
    std::vector<std::thread> runs;
    for (int k = 0; k < 2; ++k)
        runs.emplace_back([&, k] {
            std::string targets;
            for (int j = 0; j < 3; ++j)
                targets += " --udp " + sims[3 * k + j].Target();
            std::vector<nlohmann::json> events;
            // One run gets the link and the other the file itself. If the lock were tied to the
            // name given, the two would not exclude each other and could both hand out 200.
            status[k] = RunFlashJson("flash " + hex.Path() +
                                         " --json -q --serial-number 0x9D400000:4 "
                                         "--serial-number-file " +
                                         (k == 0 ? link : counter.Path()) + targets,
                                     events);
        });
    for (auto& run : runs)
        run.join();
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0);
    std::set<int64_t> numbers;
    for (auto& sim : sims) {
        sim.server.Stop();
        numbers.insert(SerialIn(sim.server));
    }
    EXPECT_EQ(numbers, (std::set<int64_t>{200, 201, 202, 203, 204, 205}));
    EXPECT_EQ(CounterText(counter.Path()), "206");
    struct stat seen {};
    // lstat looks at the link and not at its target. An update that replaced the link by a new
    // file would leave the real counter behind at its old number.
    ASSERT_EQ(::lstat(link.c_str(), &seen), 0);
    EXPECT_TRUE(S_ISLNK(seen.st_mode));
    ASSERT_EQ(::stat(counter.Path().c_str(), &seen), 0);
    // The mode 0660 is unusual enough that a counter rewritten as a new file with default
    // permissions would show.
    EXPECT_EQ(seen.st_mode & 07777, 0660u);
    EXPECT_EQ(ReadFileText(counter.Path() + ".tmp"), "a user's notes\n");

    const std::string second = counter.Path() + ".second";
    // A second hard link makes the counter one file with two names. Replacing the file under one
    // name would separate them, so the run must refuse it.
    ASSERT_EQ(::link(counter.Path().c_str(), second.c_str()), 0);
    SimOnLoopback untouched;
    std::string out;
    EXPECT_EQ(RunFlash("flash " + hex.Path() + " -q --serial-number 0x9D400000:4 " +
                           "--serial-number-file " + link + " --udp " + untouched.Target(),
                       out),
              2);
    EXPECT_NE(out.find("has 2 names (hard links)"), std::string::npos) << out;
    ::unlink(second.c_str());
    // The second number stands behind 200 blanks, so a check that reads only the first few bytes
    // would miss it. The stream is a temporary and closes at the end of the statement, so the
    // content is on disk before the flasher starts.
    std::ofstream(counter.Path()) << "206\n" << std::string(200, ' ') << "7\n";
    EXPECT_EQ(RunFlash("flash " + hex.Path() + " -q --serial-number 0x9D400000:4 " +
                           "--serial-number-file " + counter.Path() + " --udp " +
                           untouched.Target(),
                       out),
              2);
    EXPECT_NE(out.find("does not hold one decimal number"), std::string::npos) << out;
    untouched.server.Stop();
    EXPECT_EQ(untouched.server.Datagrams(), 0u);
    ::unlink(link.c_str());
    ::unlink((counter.Path() + ".tmp").c_str());
    ::unlink((counter.Path() + ".lock").c_str());
}

TEST(SerialNumbers, AKilledRunNeverLeavesAHandedOutNumberInTheCounter) {
    CTempFile hex(Firmware(7, 0xC000, 0x800));
    CTempFile counter("1\n", ".count");
    // The set lives across all three runs, so a number handed out again after a kill is found even
    // when it lands on a different board.
    std::set<int64_t> seen;
    // Two runs killed on the way, the whole process group (the run and its workers) at once:
    // wherever the kill falls, the counter must hold. Then one that runs to its end, so that
    // every board ends with a number of its own. Each run has boards of its own, read once
    // their simulators have stopped.
    for (int delayMs : {150, 400, 0}) {
        // Slow erases, so that a kill may fall between a number taken and its board done.
        std::vector<std::unique_ptr<SimOnLoopback>> sims;
        std::string targets;
        for (int k = 0; k < 6; ++k) {
            // The delays put the kills at different stages of the run. The erase of 250 ms widens
            // the time in which a number is already taken but its board is not finished.
            sims.push_back(
                std::make_unique<SimOnLoopback>(SimFaults{}, SimDeviceConfig{.eraseDelayMs = 250}));
            targets += " --udp " + sims.back()->Target();
        }
        std::string run = std::string(TARVEL_FLASH_PATH) + " flash " + hex.Path() +
                          " -q --jobs 3 --serial-number 0x1D400000 --serial-number-file " +
                          counter.Path() + targets + " >/dev/null 2>&1";
        // setsid gives the run a process group of its own, whose id is the one the shell holds in
        // $!. The minus sign before the id sends the kill to the whole group, so no worker lives
        // on to write a number later. A delay of 150 becomes a sleep of 0.15 seconds.
        std::string command = delayMs == 0 ? run
                                           : "setsid " + run + " & pid=$!; sleep " +
                                                 std::to_string(delayMs / 1000.0) +
                                                 "; kill -KILL -$pid 2>/dev/null; wait $pid";
        int status = std::system(command.c_str());
        // The status means something only for the run that is left to finish; the killed ones end
        // as the kill decides.
        if (delayMs == 0) {
            EXPECT_EQ(status, 0);
        }
        std::string text = CounterText(counter.Path());
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
        int64_t next = std::stoll(text);
        for (auto& sim : sims) {
            sim->server.Stop();
            int64_t held = SerialIn(sim->server);
            if (held >= 0) { // a number handed out in this run: never before, behind the counter
                // insert reports whether the number was new, which covers doubles both within one
                // run and between runs.
                EXPECT_TRUE(seen.insert(held).second) << held << " was handed out twice";
                // The counter has to be past a number before that number reaches a board. In the
                // opposite order, a kill between the two steps would let the next run give it out
                // again.
                EXPECT_LT(held, next) << "a number in a board is still in the counter";
            }
            if (delayMs == 0) {
                // After a kill a board may well be without a number, but the complete run must
                // have given one to each.
                EXPECT_GE(held, 0) << sim->Target() << " has no number after a whole run";
            }
        }
    }
}

TEST(SerialNumbers, AnAddressTheFilesUseOrOutsideTheWindowIsRefusedBeforeAnyNumberIsSpent) {
    CTempFile hex(Firmware(8, 0xF000, 0x10));
    CTempFile counter("7\n", ".count");
    SimOnLoopback sim;
    // The first address is the start of the second record, since the firmware begins at 0xF000
    // with 16-byte records. In the second case four bytes from 0x1D4FFFFE reach 0x1D500001, two
    // past the end of the window. A width of 3 is not accepted, and the last case lacks its
    // counter file.
    struct Case {
        std::string option, reason;
    } cases[] = {
        {"--serial-number 0x1D00F010",
         "collides with '" + hex.Path() + "', which writes 0x9D00F010"},
        {"--serial-number 0x1D4FFFFE:4", "outside the flash window"},
        {"--serial-number 0x1D400000:3", "bad --serial-number width '3'"},
        {"--serial-number 0x1D400000", "needs --serial-number-file"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The counter file is named in all cases but the one that is about its absence. That case
        // is recognised by its expected message.
        std::string file = c.reason.find("needs") == std::string::npos
                               ? " --serial-number-file " + counter.Path()
                               : "";
        EXPECT_EQ(
            RunFlash("flash " + hex.Path() + " " + c.option + file + " --udp " + sim.Target(), out),
            2)
            << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    }
    std::string out;
    // Verify writes nothing, so a serial number makes no sense there, and the option is refused
    // instead of being ignored.
    EXPECT_EQ(RunFlash("verify " + hex.Path() +
                           " --serial-number 0x1D400000 --serial-number-file " + counter.Path() +
                           " --udp " + sim.Target(),
                       out),
              2);
    EXPECT_NE(out.find("--serial-number belongs to the program, flash and station commands"),
              std::string::npos)
        << out;
    // A counter that is missing, or holds a number too wide, is refused before any board is
    // touched: for one target, and for several (checked once, before the workers).
    CTempFile wide("300\n", ".count");
    SimOnLoopback other;
    // The third counter holds 300, while a single byte ends at 255. The message has to come before
    // the board is erased, and not when the number is about to be written.
    const std::pair<std::string, std::string> counters[] = {
        {"--serial-number 0x1D400000 --serial-number-file " + counter.Path() + ".new",
         "does not exist: give --serial-number-start N to make it"},
        {"--serial-number 0x1D400000 --serial-number-file /nonexistent/serial.txt "
         "--serial-number-start 1",
         "'/nonexistent/serial.txt' cannot be made: its folder '/nonexistent' does not exist"},
        {"--serial-number 0x1D400000:1 --serial-number-file " + wide.Path(),
         "serial number 300 does not fit in 1 byte"}};
    for (const auto& [args, reason] : counters)
        for (const std::string& targets :
             {" --udp " + sim.Target(), " --udp " + sim.Target() + " --udp " + other.Target()}) {
            // Run for one target and for two, since a run with several targets starts workers and
            // could otherwise spend a number or erase a board before the check.
            EXPECT_EQ(RunFlash("flash " + hex.Path() + " " + args + targets, out), 2) << out;
            EXPECT_NE(out.find(reason), std::string::npos) << out;
        }
    other.server.Stop();
    EXPECT_EQ(other.server.Datagrams(), 0u);
    sim.server.Stop();
    EXPECT_EQ(sim.server.Datagrams(), 0u);
    // Neither counter may have moved: a refused run spends no number.
    EXPECT_EQ(CounterText(counter.Path()), "7");
    EXPECT_EQ(CounterText(wide.Path()), "300");
}

TEST(Formats, DamagedSRecordAndElfFilesAreRefusedWithTheirPlaceAndNothingIsSent) {
    // The first S-record has a checksum one higher than the same record in the second case. The
    // ELF headers contain zero bytes, so their strings are built with explicit lengths; each comes
    // to 52 bytes, the size of a 32-bit ELF header. One has no program headers, and the other
    // places them at 0xFFFF, far behind the end of the file.
    struct Case {
        std::string content, what;
    } cases[] = {
        {"S00600004844521B\nS3151D000000000102030405060708090A0B0C0D0E0F56\n",
         ":2: checksum 0x56 is wrong"},
        {"S3151D000000000102030405060708090A0B0C0D0E0F55\nS5030005F7\n",
         ":2: record count 5, but 1 data records come before it"},
        {std::string("\x7F"
                     "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0",
                     16) +
             std::string(36, '\0'),
         "without program headers"},
        {std::string("\x7F"
                     "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x08\0\x01\0\0\0\0\0\0\0"
                     "\xFF\xFF\0\0\0\0\0\0\0\0\0\0\x34\0\x20\0\x01\0",
                     46) +
             std::string(6, '\0'),
         "program headers run past the end of the file (at offset 0xFFFF)"},
    };
    for (const auto& c : cases) {
        CTempFile file(c.content, ".fw");
        SimOnLoopback sim;
        std::string out;
        EXPECT_EQ(RunFlash("flash " + file.Path() + " --udp " + sim.Target(), out), 2) << out;
        EXPECT_NE(out.find(c.what), std::string::npos) << out;
        sim.server.Stop();
        // As with damaged hex files, the format is judged before the link is used, so the
        // simulator must not have received anything.
        EXPECT_EQ(sim.server.Datagrams(), 0u);
    }
}
