// The C interface, called as a program would call libtarvel.so.1, against simulated devices on
// loopback.

#include "core/system/sha256.h"
#include "include/tarvel.h"
#include "sim_fixtures.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarvel;

namespace {

// Records of 16 bytes from 0x9D000000: count of them, the bytes a pseudo-random run.
std::string Firmware(unsigned records, unsigned seed = 1) {
    // Unsigned arithmetic wraps, so one seed gives the same bytes in every run, and tests can
    // compare images. Only the upper 16 bits of each step are handed on. There is a single address
    // record, and the record offset is cast to 16 bits, so more than 4096 records would start
    // again at offset 0 (16 * 4096 = 0x10000).
    unsigned value = seed;
    auto next = [&] { return (value = value * 1103515245u + 12345u) >> 16; };
    // An Intel HEX address record: it sets the upper half of the address to 0x1D00, so data begins
    // at 0x1D000000. Its checksum makes the sum zero: 02 + 04 + 1D = 0x23, and 0x100 - 0x23 =
    // 0xDD.
    std::string text = ":020000041D00DD\n";
    for (unsigned k = 0; k < records; ++k)
        text += DataRecord(static_cast<uint16_t>(16 * k), 16, next) + "\n";
    return text + ":00000001FF\n";
}

// Takes the port from the running server, so simulators in one test, or suites running side by
// side, need no agreed port numbers.
std::string Target(const SimOnLoopback& sim) {
    return "udp:127.0.0.1:" + std::to_string(sim.server.Port());
}

// Owns a firmware for the length of a test. The constructor asserts nothing: tests of bad files
// want the failure, so a test that needs the image has to check status itself. A test that gives
// the handle away must null it here first, or the destructor frees it as well.
struct FirmwareHandle {
    explicit FirmwareHandle(const std::string& path) {
        char error[256];
        // The text is copied whatever the status, so the load has to leave a terminated string in
        // the buffer on success too.
        status = tarvel_firmware_load(path.c_str(), &handle, error, sizeof error);
        text = error;
    }
    ~FirmwareHandle() { tarvel_firmware_free(handle); }
    tarvel_firmware* handle = nullptr;
    tarvel_status status;
    std::string text;
};

// Opens with the default options. The expectation does not end the test, so after a failure the
// caller gets whatever the library left in device; tests that depend on it assert that it is not
// null.
tarvel_device* Open(const std::string& target) {
    tarvel_device* device = nullptr;
    char error[512];
    EXPECT_EQ(tarvel_open(target.c_str(), nullptr, &device, error, sizeof error), TARVEL_OK)
        << error;
    return device;
}

struct Event {
    tarvel_phase phase;
    uint32_t done, total;
    int round;
};

// The user pointer must be a vector of Event that outlives the operation. It is filled without a
// lock, so tests read it only after the flash call has returned.
void Record(void* user, tarvel_phase phase, uint32_t done, uint32_t total, int round) {
    static_cast<std::vector<Event>*>(user)->push_back({phase, done, total, round});
}

// A simulator that answers every program batch ms late.
SimFaults ProgramAnsweredLate(uint32_t ms) {
    SimFaults slow;
    slow.delay = 1;
    slow.delayMs = ms;
    slow.codes = 1u << 3;
    return slow;
}

// The count includes "." and ".." and the descriptor that opendir itself holds. These add the same
// amount each time, so only the difference between two calls means anything.
size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++n;
        closedir(dir);
    }
    return n;
}

// Cuts the six characters of "VmRSS:" off the line. std::stol then skips the blanks and stops at
// the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the result is 0.
long ResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

} // namespace

TEST(Library, FlashesTheSimulatorWithProgressInOrder) {
    CTempFile file(Firmware(300));
    FirmwareHandle fw(file.Path());
    ASSERT_EQ(fw.status, TARVEL_OK) << fw.text;
    // The file names 0x1D000000, but the library reports the same place as 0x9D000000. Offsets
    // into a simulator's flash are taken from this start.
    EXPECT_EQ(tarvel_firmware_start(fw.handle), 0x9D000000u);
    EXPECT_EQ(tarvel_firmware_length(fw.handle), 300u * 16);
    EXPECT_EQ(tarvel_firmware_warning_count(fw.handle), 0u);
    SimOnLoopback sim;
    tarvel_device* device = Open(Target(sim));
    ASSERT_NE(device, nullptr);
    int major = -1, minor = -1;
    ASSERT_EQ(tarvel_read_version(device, &major, &minor, nullptr, nullptr), TARVEL_OK);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    std::vector<Event> events;
    // The 1 before the callback asks for the application to be run afterwards, which is why a
    // running phase is expected at the end of the events.
    ASSERT_EQ(tarvel_flash(device, fw.handle, 0, 1, Record, &events), TARVEL_OK)
        << tarvel_device_error(device);
    EXPECT_STREQ(tarvel_device_error(device), "");
    // Phases in order, each begun once: connecting, then round 1's erase, program, verify,
    // then the run outside rounds; programming counts up to the file's lines.
    std::vector<tarvel_phase> begun;
    uint32_t lastDone = 0;
    for (const Event& e : events) {
        // An event with a total of 0 announces the start of a phase. One with a total carries a
        // count, and only programming is expected to send those.
        if (e.total == 0) {
            begun.push_back(e.phase);
            continue;
        }
        EXPECT_EQ(e.phase, TARVEL_PHASE_PROGRAMMING);
        EXPECT_EQ(e.round, 1);
        EXPECT_GE(e.done, lastDone);
        lastDone = e.done;
    }
    EXPECT_EQ(begun, (std::vector<tarvel_phase>{TARVEL_PHASE_CONNECTING, TARVEL_PHASE_ERASING,
                                                TARVEL_PHASE_PROGRAMMING, TARVEL_PHASE_VERIFYING,
                                                TARVEL_PHASE_RUNNING}));
    EXPECT_EQ(events.back().round, 0);
    // 300 data records, the address record and the end record make 302.
    EXPECT_EQ(lastDone, 302u);
    uint16_t crc = 0;
    EXPECT_EQ(tarvel_verify(device, fw.handle, &crc, nullptr, nullptr), TARVEL_OK);
    EXPECT_EQ(crc, tarvel_firmware_crc(fw.handle));
    tarvel_close(device);
    // The handle is closed and the server stopped before the flash is read, so that nothing is
    // still writing to it during the comparison.
    sim.server.Stop();
    EXPECT_TRUE(sim.server.Device().Flash() == ImageOf(file.Path()));
}

TEST(Library, FailuresAreStatusesWithTheirText) {
    CTempFile damaged(":020000041D00DD\n:0400000001020304F3\n");
    FirmwareHandle bad(damaged.Path());
    EXPECT_EQ(bad.status, TARVEL_ERROR_FILE_DAMAGED);
    EXPECT_EQ(bad.handle, nullptr);
    EXPECT_NE(bad.text.find(":2: "), std::string::npos) << bad.text;
    FirmwareHandle missing("/nonexistent/tarvel.hex");
    EXPECT_EQ(missing.status, TARVEL_ERROR_FILE_NOT_FOUND);
    EXPECT_NE(missing.text.find("No such file"), std::string::npos) << missing.text;
    // A UTF-16 hex file: the library's callers get no editor's menu to follow.
    const char wideText[] = "\xFF\xFE:\0000\0002\0000\0000\0000\0000\n";
    CTempFile utf16(std::string(wideText, sizeof wideText - 1));
    FirmwareHandle wide(utf16.Path());
    EXPECT_EQ(wide.status, TARVEL_ERROR_FILE_FORMAT);
    EXPECT_NE(wide.text.find("UTF-16"), std::string::npos) << wide.text;
    EXPECT_EQ(wide.text.find("Notepad"), std::string::npos) << wide.text;
    // Each kind of firmware failure a status of its own, in words too.
    CTempFile first(":020000041D00DD\n:0400000001020304F2\n:00000001FF\n");
    CTempFile same(":020000041D00DD\n:0400000005060708E2\n:00000001FF\n");
    const char* both[] = {first.Path().c_str(), same.Path().c_str()};
    tarvel_firmware* merged = nullptr;
    char error[512];
    EXPECT_EQ(tarvel_firmware_load_files(both, 2, nullptr, &merged, error, sizeof error),
              TARVEL_ERROR_FILE_LAYOUT);
    EXPECT_NE(std::string(error).find("may not share an address"), std::string::npos) << error;
    CTempFile unreadable(":00000001FF\n");
    ASSERT_EQ(chmod(unreadable.Path().c_str(), 0), 0);
    if (geteuid() != 0) { // root reads every file
        FirmwareHandle denied(unreadable.Path());
        EXPECT_EQ(denied.status, TARVEL_ERROR_FILE_ACCESS) << denied.text;
    }
    for (tarvel_status status :
         {TARVEL_ERROR_FILE_NOT_FOUND, TARVEL_ERROR_FILE_ACCESS, TARVEL_ERROR_FILE_DAMAGED,
          TARVEL_ERROR_FILE_FORMAT, TARVEL_ERROR_FILE_LAYOUT, TARVEL_ERROR_FILE_NO_DATA,
          TARVEL_ERROR_UNRECORDED})
        EXPECT_STRNE(tarvel_status_text(status), "unknown status") << status;

    // A silent device: a loopback port of this test's own that nobody answers on (port 9 is
    // shared with the other suites, whose runs may hold its host lock meanwhile).
    CTempFile file(Firmware(4));
    FirmwareHandle fw(file.Path());
    CSimServer silent({}, {}); // bound, never started: it answers nothing
    std::string why;
    ASSERT_TRUE(silent.Bind("127.0.0.1", 0, why)) << why;
    tarvel_device* device = Open("udp:127.0.0.1:" + std::to_string(silent.Port()));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(tarvel_erase(device, nullptr, nullptr), TARVEL_ERROR_NO_RESPONSE);
    EXPECT_NE(std::string(tarvel_device_error(device)).find("no response"), std::string::npos);
    tarvel_close(device);

    // A device whose flash keeps other data: the CRC does not match.
    SimOnLoopback sim;
    device = Open(Target(sim));
    uint16_t crc = 0;
    EXPECT_EQ(tarvel_verify(device, fw.handle, &crc, nullptr, nullptr), TARVEL_ERROR_VERIFY);
    EXPECT_NE(crc, tarvel_firmware_crc(fw.handle));
    tarvel_close(device);
}

TEST(Library, BadUseIsAStatusNeverACrash) {
    char error[256] = "x";
    tarvel_device* device = reinterpret_cast<tarvel_device*>(1);
    tarvel_firmware* firmware = nullptr;
    struct Case {
        const char* target;
        tarvel_status status;
    } targets[] = {{"udp:", TARVEL_ERROR_ARGUMENT},
                   {"udp:127.0.0.1:0", TARVEL_ERROR_ARGUMENT},
                   {"udp:127.0.0.1:65536", TARVEL_ERROR_ARGUMENT},
                   {"serial:COM1@1234", TARVEL_ERROR_ARGUMENT},
                   {"usb:04D8", TARVEL_ERROR_ARGUMENT},
                   {"usb:04D8:003C:", TARVEL_ERROR_ARGUMENT},
                   {"tcp:127.0.0.1", TARVEL_ERROR_ARGUMENT},
                   {"", TARVEL_ERROR_ARGUMENT}};
    for (const Case& c : targets) {
        EXPECT_EQ(tarvel_open(c.target, nullptr, &device, error, sizeof error), c.status)
            << c.target;
        EXPECT_EQ(device, nullptr);
        EXPECT_NE(std::string(error).find("not a target"), std::string::npos) << error;
    }
    EXPECT_EQ(tarvel_open(nullptr, nullptr, &device, error, sizeof error), TARVEL_ERROR_ARGUMENT);
    EXPECT_EQ(tarvel_open("udp:127.0.0.1:9", nullptr, nullptr, nullptr, 0), TARVEL_ERROR_ARGUMENT);
    tarvel_open_options options{sizeof options, 21, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(tarvel_open("udp:127.0.0.1:9", &options, &device, error, sizeof error),
              TARVEL_ERROR_ARGUMENT);
    EXPECT_EQ(tarvel_firmware_load(nullptr, &firmware, error, sizeof error), TARVEL_ERROR_ARGUMENT);
    EXPECT_EQ(tarvel_erase(nullptr, nullptr, nullptr), TARVEL_ERROR_ARGUMENT);
    EXPECT_EQ(tarvel_cancel(nullptr), TARVEL_ERROR_ARGUMENT);
    EXPECT_EQ(tarvel_firmware_length(nullptr), 0u);
    tarvel_close(nullptr);
    tarvel_firmware_free(nullptr);

    // A closed handle, and a freed firmware, are refused.
    device = Open("udp:127.0.0.1:9");
    tarvel_close(device);
    EXPECT_EQ(tarvel_erase(device, nullptr, nullptr), TARVEL_ERROR_CLOSED);
    EXPECT_EQ(tarvel_cancel(device), TARVEL_ERROR_CLOSED);
    EXPECT_STREQ(tarvel_device_error(device), "closed or freed device handle");
    tarvel_close(device); // twice: nothing happens
    CTempFile file(Firmware(4));
    ASSERT_EQ(tarvel_firmware_load(file.Path().c_str(), &firmware, nullptr, 0), TARVEL_OK);
    tarvel_firmware_free(firmware);
    EXPECT_EQ(tarvel_firmware_crc(firmware), 0u);
    SimOnLoopback sim;
    device = Open(Target(sim));
    EXPECT_EQ(tarvel_flash(device, firmware, 0, 0, nullptr, nullptr), TARVEL_ERROR_CLOSED);
    EXPECT_EQ(tarvel_program(device, nullptr, nullptr, nullptr), TARVEL_ERROR_ARGUMENT);
    tarvel_close(device);
    EXPECT_STRNE(tarvel_status_text(static_cast<tarvel_status>(-99)), nullptr);
}

TEST(Library, CancelFromAnotherThreadAndTheHandleFlashesAfterwards) {
    // Every program batch is answered 200 ms late: programming takes seconds.
    SimOnLoopback sim(ProgramAnsweredLate(200));
    CTempFile file(Firmware(220));
    FirmwareHandle fw(file.Path());
    tarvel_device* device = Open(Target(sim));
    ASSERT_NE(device, nullptr);
    // What the two threads share. The flashing thread sets the flag through the callback's user
    // pointer and the cancelling thread polls it, hence the atomic.
    struct Watch {
        tarvel_device* device;
        std::atomic<bool> programming{false};
    } watch{device};
    // The lambda captures nothing, because only then does it convert to the plain function pointer
    // that the C interface takes. Its state comes in through user.
    auto onProgress = [](void* user, tarvel_phase phase, uint32_t done, uint32_t, int) {
        auto* w = static_cast<Watch*>(user);
        // Waiting for a count above 0, not just for the start of the phase, makes sure that the
        // flash is well under way when the other thread steps in.
        if (phase == TARVEL_PHASE_PROGRAMMING && done > 0)
            w->programming.store(true);
    };
    // Starts as OK, a value the test does not accept, so a refusal can only come from the erase
    // call itself.
    std::atomic<tarvel_status> second{TARVEL_OK};
    std::thread canceller([&] {
        while (!watch.programming.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A second thread on the busy handle is refused; cancel is not.
        second.store(tarvel_erase(device, nullptr, nullptr));
        tarvel_cancel(device);
    });
    tarvel_status status = tarvel_flash(device, fw.handle, 1, 0, onProgress, &watch);
    // Joined before second is read, and before the locals that the thread refers to go out of
    // scope.
    canceller.join();
    EXPECT_EQ(status, TARVEL_ERROR_CANCELLED);
    EXPECT_EQ(second.load(), TARVEL_ERROR_BUSY);
    EXPECT_STREQ(tarvel_device_error(device), "cancelled");
    // The same handle flashes the device whole afterwards.
    ASSERT_EQ(tarvel_flash(device, fw.handle, 1, 0, nullptr, nullptr), TARVEL_OK)
        << tarvel_device_error(device);
    tarvel_close(device);
    sim.server.Stop();
    EXPECT_TRUE(sim.server.Device().Flash() == ImageOf(file.Path()));
}

TEST(Library, FourThreadsFlashFourDevicesFromOneSharedImage) {
    CTempFile file(Firmware(2000));
    FirmwareHandle fw(file.Path());
    ASSERT_EQ(fw.status, TARVEL_OK);
    std::vector<std::unique_ptr<SimOnLoopback>> sims;
    for (int k = 0; k < 4; ++k)
        sims.push_back(std::make_unique<SimOnLoopback>());
    // Starts as an error, so a thread that never stores its result fails the test. Each thread
    // writes only its own element, which needs no lock, and the elements are read after the joins.
    std::vector<tarvel_status> results(4, TARVEL_ERROR_INTERNAL);
    std::atomic<int> programming{0};
    auto onProgress = [](void* user, tarvel_phase phase, uint32_t done, uint32_t, int) {
        // Counts each flashing thread once, however many progress calls it gets. The counter thus
        // reaches 4 only when all four devices are programming, and not when one of them has
        // reported four times.
        static thread_local bool counted = false;
        if (phase == TARVEL_PHASE_PROGRAMMING && done > 0 && !counted) {
            counted = true;
            ++*static_cast<std::atomic<int>*>(user);
        }
    };
    // Takes the handle away from fw, whose destructor then frees null. The test has to free the
    // image itself, and does so in the middle of the flashes.
    tarvel_firmware* shared = fw.handle;
    fw.handle = nullptr;
    long before = ResidentKib(); // the image is loaded, no device is open
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            // k is captured by value, since the loop goes on changing it while the threads start.
            // Everything else is captured by reference and must live until the joins.
            tarvel_device* device = Open(Target(*sims[k]));
            results[k] = tarvel_flash(device, shared, 0, 0, onProgress, &programming);
            tarvel_close(device);
        });
    // Freed while all four program from it: each flash holds the image it uses.
    while (programming.load() < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Measured after all four have begun to program and before the image is freed, so that a copy
    // of the image per device would show in the figure.
    long during = ResidentKib();
    tarvel_firmware_free(shared);
    for (std::thread& t : threads)
        t.join();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !TARVEL_EMULATED
    // (Under qemu-user the resident memory is the emulator's too: its code cache grows.)
    // Four devices at work cost a small amount each, the image none: far below four copies of
    // the 5 MiB window, or even one.
    EXPECT_LT(during - before, 4 * 1024) << "KiB more while four devices program";
    // Puts the measured figure into the test report, so that growth below the limit can be
    // followed too.
    RecordProperty("resident_kib_added_by_four_devices", static_cast<int>(during - before));
#else
    (void)before;
    (void)during;
#endif
    std::vector<uint8_t> image = ImageOf(file.Path());
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(results[k], TARVEL_OK) << k;
        sims[k]->server.Stop();
        EXPECT_TRUE(sims[k]->server.Device().Flash() == image) << k;
    }
}

TEST(Library, AThousandCyclesLeaveDescriptorsAndMemoryFlat) {
    CTempFile file(Firmware(8));
    FirmwareHandle fw(file.Path());
    SimOnLoopback sim;
    auto cycle = [&] {
        tarvel_device* device = Open(Target(sim));
        EXPECT_EQ(tarvel_flash(device, fw.handle, 1, 0, nullptr, nullptr), TARVEL_OK);
        tarvel_close(device);
    };
    // The first 100 cycles let one-time allocations and caches settle. The baseline is taken after
    // them, so only growth per cycle counts in the 900 that follow.
    for (int k = 0; k < 100; ++k)
        cycle();
    size_t descriptors = OpenDescriptors();
    long kib = ResidentKib();
    for (int k = 0; k < 900; ++k)
        cycle();
    // Descriptors must match exactly: one lost per cycle would show as 900 more. Memory below gets
    // 2048 KiB of slack, about 2.3 KiB per cycle, since an allocator does not return every page.
    EXPECT_EQ(OpenDescriptors(), descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !TARVEL_EMULATED
    // (The address sanitizer holds freed memory back on purpose, and finds leaks itself.)
    EXPECT_LT(ResidentKib() - kib, 2048) << "resident memory grew";
#else
    (void)kib;
#endif
}

TEST(Library, MergedFilesAndAPerBoardCopyWithBytesPlaced) {
    CTempFile app(Firmware(4));
    // The configuration block as an S-record file: 4 bytes at 0x1D001000.
    CTempFile config("S3091D001000112233441F\n", ".srec");
    const char* paths[] = {app.Path().c_str(), config.Path().c_str()};
    tarvel_firmware* merged = nullptr;
    char error[256];
    ASSERT_EQ(tarvel_firmware_load_files(paths, 2, nullptr, &merged, error, sizeof error),
              TARVEL_OK)
        << error;
    EXPECT_STREQ(tarvel_firmware_format(merged), "ihex");
    EXPECT_EQ(tarvel_firmware_length(merged), 0x1004u);
    const uint8_t serial[4] = {0x2A, 0, 0, 0};
    tarvel_firmware* board = nullptr;
    ASSERT_EQ(tarvel_firmware_place(merged, 0x1D002000, serial, 4, &board, error, sizeof error),
              TARVEL_OK)
        << error;
    EXPECT_EQ(tarvel_firmware_length(board), 0x2004u);
    EXPECT_NE(tarvel_firmware_crc(board), tarvel_firmware_crc(merged));
    // Bytes on the files' own, or outside the window, are refused with what they meet.
    tarvel_firmware* refused = nullptr;
    EXPECT_EQ(tarvel_firmware_place(merged, 0x1D001002, serial, 4, &refused, error, sizeof error),
              TARVEL_ERROR_ARGUMENT);
    EXPECT_NE(std::string(error).find("collides with"), std::string::npos) << error;
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(tarvel_firmware_place(nullptr, 0x1D002000, serial, 4, &refused, error, sizeof error),
              TARVEL_ERROR_ARGUMENT);
    // The board's copy flashes and verifies; its flash holds the placed bytes.
    SimOnLoopback sim;
    tarvel_device* device = Open(Target(sim));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(tarvel_flash(device, board, 0, 1, nullptr, nullptr), TARVEL_OK)
        << tarvel_device_error(device);
    tarvel_close(device);
    tarvel_firmware_free(board);
    tarvel_firmware_free(merged);
    sim.server.Stop();
    const auto& flash = sim.server.Device().Flash();
    EXPECT_EQ(flash[0x2000], 0x2A);
    EXPECT_EQ(flash[0x1000], 0x11);
    // A raw binary needs its base.
    CTempFile raw(std::string("\x00\x01\x02\x03", 4), ".bin");
    const char* rawPath[] = {raw.Path().c_str()};
    tarvel_load_options options{sizeof options, 1, 0x1D000000, TARVEL_FORMAT_AUTO};
    EXPECT_EQ(tarvel_firmware_load_files(rawPath, 1, nullptr, &merged, error, sizeof error),
              TARVEL_ERROR_FILE_FORMAT);
    EXPECT_NE(std::string(error).find("needs a base address (base_given, base)"), std::string::npos)
        << error;
    ASSERT_EQ(tarvel_firmware_load_files(rawPath, 1, &options, &merged, error, sizeof error),
              TARVEL_OK)
        << error;
    EXPECT_STREQ(tarvel_firmware_format(merged), "binary");
    EXPECT_EQ(tarvel_firmware_length(merged), 4u);
    tarvel_firmware_free(merged);
    // A binary that begins as a hex file does: read as one, with the remedy, unless the format
    // is given; a format the library does not know is refused. Data outside the window is told.
    CTempFile colon(std::string(":\x01\x02\x03", 4), ".bin");
    const char* colonPath[] = {colon.Path().c_str()};
    EXPECT_EQ(tarvel_firmware_load_files(colonPath, 1, &options, &merged, error, sizeof error),
              TARVEL_ERROR_FILE_DAMAGED);
    EXPECT_NE(std::string(error).find("if it is a raw binary, load it with the format binary"),
              std::string::npos)
        << error;
    options.format = TARVEL_FORMAT_BINARY;
    ASSERT_EQ(tarvel_firmware_load_files(colonPath, 1, &options, &merged, error, sizeof error),
              TARVEL_OK)
        << error;
    EXPECT_STREQ(tarvel_firmware_format(merged), "binary");
    EXPECT_EQ(tarvel_firmware_length(merged), 4u);
    tarvel_firmware_free(merged);
    options.format = 5;
    EXPECT_EQ(tarvel_firmware_load_files(colonPath, 1, &options, &merged, error, sizeof error),
              TARVEL_ERROR_ARGUMENT);
    options = {sizeof options, 1, 0x1FC00000, TARVEL_FORMAT_BINARY};
    ASSERT_EQ(tarvel_firmware_load_files(rawPath, 1, &options, &merged, error, sizeof error),
              TARVEL_ERROR_FILE_NO_DATA); // nothing in the window
    options.base = 0x1D4FFFFE;
    EXPECT_EQ(tarvel_firmware_load_files(rawPath, 1, &options, &merged, error, sizeof error),
              TARVEL_ERROR_FILE_LAYOUT);
    EXPECT_NE(std::string(error).find("2 bytes from 0x9D500000 on cannot be held"),
              std::string::npos)
        << error;
}

// A trace that cannot be written (/dev/full takes no byte) fails the call it failed in, and every
// later one on that handle, with a status and the file's reason; nothing of the process is
// touched: another handle in the same process flashes on.
TEST(Library, ATraceThatCannotBeWrittenFailsItsCallsAndNothingElse) {
    CTempFile file(Firmware(400));
    FirmwareHandle fw(file.Path());
    ASSERT_EQ(fw.status, TARVEL_OK) << fw.text;
    SimOnLoopback traced, other;
    tarvel_open_options options{sizeof options, 0, "/dev/full", nullptr, nullptr, nullptr};
    tarvel_device* device = nullptr;
    char error[512];
    ASSERT_EQ(tarvel_open(Target(traced).c_str(), &options, &device, error, sizeof error),
              TARVEL_OK)
        << error;
    EXPECT_EQ(tarvel_flash(device, fw.handle, 1, 0, nullptr, nullptr), TARVEL_ERROR_INTERNAL);
    std::string text = tarvel_device_error(device);
    EXPECT_EQ(text, "cannot write to the trace file '/dev/full': No space left on device");
    EXPECT_EQ(tarvel_erase(device, nullptr, nullptr), TARVEL_ERROR_INTERNAL);
    EXPECT_EQ(tarvel_device_error(device), text);
    tarvel_close(device);

    tarvel_device* second = Open(Target(other));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(tarvel_flash(second, fw.handle, 1, 0, nullptr, nullptr), TARVEL_OK)
        << tarvel_device_error(second);
    tarvel_close(second);
    other.server.Stop();
    EXPECT_TRUE(other.server.Device().Flash() == ImageOf(file.Path()));
}

TEST(Library, AClosedHandleStaysClosedWhenANewOneTakesItsPlace) {
    SimOnLoopback a, b;
    tarvel_device* first = Open(Target(a));
    tarvel_close(first);
    // Handles closed and opened in turn: none of the new ones may answer to the old value.
    std::vector<tarvel_device*> later;
    // The new handles alternate between the two simulators, starting with b, so the old value is
    // tried against handles on its own target and on another one.
    for (int k = 0; k < 8; ++k) {
        tarvel_device* next = Open(Target(k % 2 ? a : b));
        ASSERT_NE(next, nullptr);
        EXPECT_NE(next, first);
        // The version pointers may all be null: the call then serves only to show whether the
        // handle is still good.
        EXPECT_EQ(tarvel_read_version(first, nullptr, nullptr, nullptr, nullptr),
                  TARVEL_ERROR_CLOSED);
        tarvel_close(first); // a stale close touches nothing
        EXPECT_EQ(tarvel_read_version(next, nullptr, nullptr, nullptr, nullptr), TARVEL_OK)
            << tarvel_device_error(next);
        tarvel_close(next);
        later.push_back(next);
    }

    // A handle of one kind where another goes is refused, never read as the other.
    CTempFile file(Firmware(4));
    FirmwareHandle fw(file.Path());
    tarvel_device* device = Open(Target(a));
    // The casts turn live handles into handles of the wrong kind. The library has to recognise the
    // kind before it uses anything behind the value, and must answer with a bad argument, not with
    // the closed status.
    auto* deviceAsFirmware = reinterpret_cast<tarvel_firmware*>(device);
    auto* firmwareAsDevice = reinterpret_cast<tarvel_device*>(fw.handle);
    EXPECT_EQ(tarvel_flash(device, deviceAsFirmware, 0, 0, nullptr, nullptr),
              TARVEL_ERROR_ARGUMENT);
    EXPECT_STREQ(tarvel_device_error(device), "not a firmware handle");
    EXPECT_EQ(tarvel_erase(firmwareAsDevice, nullptr, nullptr), TARVEL_ERROR_ARGUMENT);
    EXPECT_EQ(tarvel_firmware_length(deviceAsFirmware), 0u);
    EXPECT_EQ(tarvel_firmware_format(deviceAsFirmware), nullptr);
    tarvel_firmware* copy = nullptr;
    uint8_t byte = 1;
    EXPECT_EQ(tarvel_firmware_place(deviceAsFirmware, 0x1D002000, &byte, 1, &copy, nullptr, 0),
              TARVEL_ERROR_ARGUMENT);
    tarvel_firmware_free(deviceAsFirmware); // no firmware: nothing happens
    tarvel_close(firmwareAsDevice);
    // 4 records of 16 bytes. The firmware is still whole although its handle was just passed to
    // tarvel_close; the version call below shows the same for the device whose handle went to
    // tarvel_firmware_free.
    EXPECT_EQ(tarvel_firmware_length(fw.handle), 64u);
    EXPECT_EQ(tarvel_device_list_count(reinterpret_cast<tarvel_device_list*>(device)), 0u);
    EXPECT_EQ(tarvel_read_version(device, nullptr, nullptr, nullptr, nullptr), TARVEL_OK);
    tarvel_close(device);
}

TEST(Library, OpenFailuresTellTheirKindAndASecondHandleOnOneTargetIsRefusedAsSuch) {
    SimOnLoopback sim;
    tarvel_device* device = Open(Target(sim));
    tarvel_device* again = nullptr;
    char error[512];
    // The first handle is still open, so the target itself is taken. The text must name this
    // process as the holder, so that a user does not go looking for another program.
    EXPECT_EQ(tarvel_open(Target(sim).c_str(), nullptr, &again, error, sizeof error),
              TARVEL_ERROR_IN_USE);
    EXPECT_NE(std::string(error).find("open already in this process"), std::string::npos) << error;
    EXPECT_EQ(std::string(error).find("another tarvel-flash"), std::string::npos) << error;
    tarvel_close(device);
    EXPECT_EQ(tarvel_open("serial:/dev/tarvel-no-such-port", nullptr, &again, error, sizeof error),
              TARVEL_ERROR_NOT_FOUND)
        << error;
    EXPECT_STREQ(tarvel_status_text(TARVEL_ERROR_IN_USE), "the device is in use");
}

TEST(Library, ResultsAndLogLinesOfAFlash) {
    SimOnLoopback sim;
    CTempFile file(Firmware(100));
    FirmwareHandle fw(file.Path());
    tarvel_device* device = Open(Target(sim));
    tarvel_result result{};
    // The caller states the size of its struct before each kind of use; the library goes by it to
    // decide how many fields it may fill in.
    result.size = sizeof result;
    ASSERT_EQ(tarvel_last_result(device, &result), TARVEL_OK);
    EXPECT_EQ(result.rounds, 0); // no operation yet

    std::vector<std::string> lines;
    auto keep = [](void* user, const char* line) {
        static_cast<std::vector<std::string>*>(user)->push_back(line);
    };
    // The library keeps the pointer to lines, so the vector must live until the log is switched
    // off or the handle is closed.
    ASSERT_EQ(tarvel_set_log(device, keep, &lines), TARVEL_OK);
    auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const int64_t before = nowMs();
    ASSERT_EQ(tarvel_flash(device, fw.handle, 0, 1, nullptr, nullptr), TARVEL_OK);
    const int64_t after = nowMs();
    // Compared whole, so the order and the exact wording of each line are part of what callers may
    // rely on. Any change to a text shows up here.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Please reset device and invoke bootloader", "Tarvel connected",
                         "Bootloader Firmware Version: 1.2", "Flash Erased",
                         "Programming completed", "Verification successfull",
                         "Round 1 of 3: verified", "Command issued to run application"}));
    ASSERT_EQ(tarvel_last_result(device, &result), TARVEL_OK);
    EXPECT_EQ(result.rounds, 1);
    EXPECT_EQ(result.bytes, tarvel_firmware_length(fw.handle));
    EXPECT_EQ(result.device_crc, tarvel_firmware_crc(fw.handle));
    // The simulator was started without faults, so no frame had to be sent twice.
    EXPECT_EQ(result.resent_frames, 0u);
    EXPECT_GT(result.seconds, 0.0);
    // When (UTC) and which bytes: the image range's SHA-256, as tarvel-flash's image_sha256.
    EXPECT_LE(before, result.started_ms);
    EXPECT_LE(result.started_ms, result.ended_ms);
    EXPECT_LE(result.ended_ms, after);
    const std::vector<uint8_t> flash = ImageOf(file.Path());
    // ImageOf starts at the beginning of the window, so the start address is turned into an offset
    // first. Only the firmware's own range is hashed, not the rest of the window.
    const Sha256Digest image =
        Sha256Of(flash.data() + (tarvel_firmware_start(fw.handle) - 0x9D000000u),
                 tarvel_firmware_length(fw.handle));
    EXPECT_EQ(0, std::memcmp(result.image_sha256, image.data(), 32));

    // A caller of an older, shorter struct gets the fields it has, and nothing past them; a
    // newer, longer one gets zeros past what this library knows.
    struct Longer {
        tarvel_result known;
        uint32_t unknown;
    } longer;
    // The fill pattern makes untouched bytes visible. With the size cut off before seconds, bytes
    // is filled in, while the 16-bit device_crc beyond that point still reads 0xABAB. With the
    // full size, unknown must change from the pattern to 0.
    std::memset(&longer, 0xAB, sizeof longer);
    longer.known.size = offsetof(tarvel_result, seconds);
    ASSERT_EQ(tarvel_last_result(device, &longer.known), TARVEL_OK);
    EXPECT_EQ(longer.known.bytes, result.bytes);
    EXPECT_EQ(longer.known.device_crc, 0xABABu);
    longer.known.size = sizeof longer;
    ASSERT_EQ(tarvel_last_result(device, &longer.known), TARVEL_OK);
    EXPECT_EQ(longer.unknown, 0u);
    // Room for no more than a size_t holds none of the figures, so the call is refused and not
    // answered with nothing.
    longer.known.size = sizeof(size_t);
    EXPECT_EQ(tarvel_last_result(device, &longer.known), TARVEL_ERROR_ARGUMENT);

    // A verification alone: its CRC, no rounds; the log off again.
    ASSERT_EQ(tarvel_set_log(device, nullptr, nullptr), TARVEL_OK);
    // Emptied after the log was switched off, so the check below shows that the verification sent
    // no line.
    lines.clear();
    ASSERT_EQ(tarvel_verify(device, fw.handle, nullptr, nullptr, nullptr), TARVEL_OK);
    ASSERT_EQ(tarvel_last_result(device, &result), TARVEL_OK);
    EXPECT_EQ(result.rounds, 0);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(result.device_crc, tarvel_firmware_crc(fw.handle));
    EXPECT_EQ(0, std::memcmp(result.image_sha256, image.data(), 32));
    EXPECT_TRUE(lines.empty());
    // An operation without firmware has no image.
    ASSERT_EQ(tarvel_erase(device, nullptr, nullptr), TARVEL_OK);
    ASSERT_EQ(tarvel_last_result(device, &result), TARVEL_OK);
    // Samples the first and the last byte of the digest. The OR is 0 only if both are, so the
    // image of the verification before must have been cleared.
    EXPECT_EQ(result.image_sha256[0] | result.image_sha256[31], 0);
    tarvel_close(device);
}

TEST(Library, VersionedOptionsOfOlderAndNewerCallers) {
    SimOnLoopback sim;
    char error[256];
    tarvel_device* device = nullptr;
    // The first version's struct: size and rounds.
    tarvel_open_options older{
        offsetof(tarvel_open_options, trace), 2, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(tarvel_open(Target(sim).c_str(), &older, &device, error, sizeof error), TARVEL_OK)
        << error;
    tarvel_close(device);
    struct Newer {
        tarvel_open_options known;
        uint32_t unknown;
    } newer{};
    newer.known.size = sizeof newer;
    ASSERT_EQ(tarvel_open(Target(sim).c_str(), &newer.known, &device, error, sizeof error),
              TARVEL_OK)
        << error;
    tarvel_close(device);
    newer.unknown = 1; // something this library cannot do
    EXPECT_EQ(tarvel_open(Target(sim).c_str(), &newer.known, &device, error, sizeof error),
              TARVEL_ERROR_ARGUMENT);
    EXPECT_NE(std::string(error).find("does not know"), std::string::npos) << error;
    tarvel_open_options unset{};
    EXPECT_EQ(tarvel_open(Target(sim).c_str(), &unset, &device, error, sizeof error),
              TARVEL_ERROR_ARGUMENT);
    tarvel_load_options load{};
    CTempFile file(Firmware(4));
    const char* paths[] = {file.Path().c_str()};
    tarvel_firmware* fw = nullptr;
    EXPECT_EQ(tarvel_firmware_load_files(paths, 1, &load, &fw, error, sizeof error),
              TARVEL_ERROR_ARGUMENT);
    load.size = offsetof(tarvel_load_options, base); // base past the size: no base
    EXPECT_EQ(tarvel_firmware_load_files(paths, 1, &load, &fw, error, sizeof error), TARVEL_OK);
    tarvel_firmware_free(fw);
}

TEST(Library, CallsFromCallbacksAndOtherThreads) {
    SimOnLoopback sim(ProgramAnsweredLate(40));
    CTempFile file(Firmware(300));
    FirmwareHandle fw(file.Path());
    tarvel_device* device = Open(Target(sim));

    // Another thread reads the error text and the figures while calls run and end.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        tarvel_result r{};
        r.size = sizeof r;
        size_t seen = 0;
        while (!stop.load()) {
            // strlen walks the whole text while the main thread's calls may replace it, so the
            // returned string has to stay readable meanwhile. The sum gives the result a use.
            seen += std::strlen(tarvel_device_error(device));
            tarvel_last_result(device, &r);
        }
        (void)seen;
    });
    EXPECT_EQ(tarvel_erase(device, nullptr, nullptr), TARVEL_OK);
    // The flash was just erased, so its CRC cannot be that of the firmware. Success and failure in
    // turn keep changing the text and the figures that the other thread reads.
    EXPECT_EQ(tarvel_verify(device, fw.handle, nullptr, nullptr, nullptr), TARVEL_ERROR_VERIFY);

    // Closing a device from its own progress callback: the call is cancelled and returns, and
    // the handle is closed then.
    struct Closer {
        tarvel_device* device;
        tarvel_status during = TARVEL_OK;
    } closer{device};
    auto onProgress = [](void* user, tarvel_phase phase, uint32_t done, uint32_t, int) {
        auto* c = static_cast<Closer*>(user);
        // The pointer is set to null after the close, so a further progress call before the flash
        // stops does not repeat the erase and the close.
        if (phase == TARVEL_PHASE_PROGRAMMING && done > 0 && c->device) {
            c->during = tarvel_erase(c->device, nullptr, nullptr);
            tarvel_close(c->device);
            c->device = nullptr;
        }
    };
    // The handle may be closed inside its own call because the call still holds the device.
    // Cancellation ends the flash, and only from then on is the handle refused as closed. The
    // reader thread goes on asking it through that change.
    EXPECT_EQ(tarvel_flash(device, fw.handle, 1, 0, onProgress, &closer), TARVEL_ERROR_CANCELLED);
    EXPECT_EQ(closer.during, TARVEL_ERROR_BUSY);
    EXPECT_EQ(tarvel_erase(device, nullptr, nullptr), TARVEL_ERROR_CLOSED);
    stop.store(true);
    // The reader uses the variable device by reference, so it has to end before device is given a
    // new handle below.
    reader.join();
    // The device is free for a new handle at once.
    device = Open(Target(sim));
    EXPECT_NE(device, nullptr);
    tarvel_close(device);
}

TEST(Library, TwoHandlesAreRefusedOneTraceFile) {
    SimOnLoopback a, b;
    CTempFile trace("");
    tarvel_open_options options{sizeof options, 0, trace.Path().c_str(), nullptr, nullptr, nullptr};
    tarvel_device* first = nullptr;
    tarvel_device* second = nullptr;
    char error[512];
    ASSERT_EQ(tarvel_open(Target(a).c_str(), &options, &first, error, sizeof error), TARVEL_OK);
    EXPECT_EQ(tarvel_open(Target(b).c_str(), &options, &second, error, sizeof error),
              TARVEL_ERROR_ARGUMENT);
    EXPECT_NE(std::string(error).find("another open device"), std::string::npos) << error;
    ASSERT_EQ(tarvel_read_version(first, nullptr, nullptr, nullptr, nullptr), TARVEL_OK);
    tarvel_close(first);
    // Once the first is closed the file is free again.
    ASSERT_EQ(tarvel_open(Target(b).c_str(), &options, &second, error, sizeof error), TARVEL_OK)
        << error;
    tarvel_close(second);
}

// A trace never lands on what the caller reads or keeps: the results file, the serial target's
// own port, a loaded firmware's file; a firmware is not loaded from a trace being written; and an
// existing file is left as it is until the handle's first call begins the trace.
TEST(Library, ATraceNeverOverwritesAnInputOrTheRecords) {
    const std::string text = Firmware(64);
    CTempFile hex(text), records("", ".jsonl");
    SimOnLoopback sim;
    char error[512];
    auto open = [&](const std::string& target, const char* trace, const char* results,
                    tarvel_device** device) {
        tarvel_open_options options{sizeof options, 0, trace, results, nullptr, nullptr};
        return tarvel_open(target.c_str(), &options, device, error, sizeof error);
    };
    tarvel_device* device = nullptr;
    {
        FirmwareHandle fw(hex.Path());
        ASSERT_EQ(fw.status, TARVEL_OK) << fw.text;
        const std::string link = hex.Path() + ".link"; // the same file by another name
        ASSERT_EQ(::link(hex.Path().c_str(), link.c_str()), 0);
        EXPECT_EQ(open(Target(sim), link.c_str(), nullptr, &device), TARVEL_ERROR_ARGUMENT);
        EXPECT_EQ(std::string(error), "the trace file '" + link + "' is the firmware file '" +
                                          hex.Path() +
                                          "' of an open firmware handle: refusing to overwrite it");
        std::remove(link.c_str());
    }
    EXPECT_EQ(open(Target(sim), records.Path().c_str(), records.Path().c_str(), &device),
              TARVEL_ERROR_ARGUMENT);
    EXPECT_NE(std::string(error).find("is the results file"), std::string::npos) << error;
    // Opened first, the trace has not touched the file; loading a firmware from it is refused.
    ASSERT_EQ(open(Target(sim), hex.Path().c_str(), nullptr, &device), TARVEL_OK) << error;
    EXPECT_EQ(ReadFileText(hex.Path()), text);
    {
        FirmwareHandle fw(hex.Path());
        EXPECT_EQ(fw.status, TARVEL_ERROR_ARGUMENT);
        EXPECT_EQ(fw.text, "the firmware file '" + hex.Path() +
                               "' is the trace file of an open device, which writes into it: "
                               "refusing to read it");
    }
    EXPECT_EQ(ReadFileText(hex.Path()), text);
    // The first call begins the trace.
    ASSERT_EQ(tarvel_read_version(device, nullptr, nullptr, nullptr, nullptr), TARVEL_OK);
    tarvel_close(device);
    EXPECT_EQ(ReadFileText(hex.Path()).rfind("# tarvel-flash trace of udp:127.0.0.1:", 0), 0u);
    // Down the serial target's own port: refused before anything is sent.
    CSimServer board({}, {});
    std::string port, why;
    ASSERT_TRUE(board.OpenPty(port, why)) << why;
    board.Start();
    EXPECT_EQ(open("serial:" + port, port.c_str(), nullptr, &device), TARVEL_ERROR_ARGUMENT);
    EXPECT_EQ(std::string(error),
              "the trace file '" + port + "' is the port of the target serial:" + port +
                  ": refusing to overwrite it");
    board.Stop();
    EXPECT_EQ(board.Device().Counters().frames, 0u);
}

TEST(Library, ProgressCountsTheRecordsSentWhateverElseTheFileHolds) {
    std::string text = ":020000041D00DD\n";
    unsigned value = 7;
    auto next = [&] { return (value = value * 1103515245u + 12345u) >> 16; };
    for (unsigned k = 0; k < 40; ++k)
        text += "; a comment line\n\n" + DataRecord(static_cast<uint16_t>(16 * k), 16, next) + "\n";
    text += ":00000001FF\n";
    CTempFile file(text);
    FirmwareHandle fw(file.Path());
    ASSERT_EQ(fw.status, TARVEL_OK) << fw.text;
    SimOnLoopback sim;
    tarvel_device* device = Open(Target(sim));
    std::vector<Event> events;
    ASSERT_EQ(tarvel_flash(device, fw.handle, 0, 0, Record, &events), TARVEL_OK)
        << tarvel_device_error(device);
    tarvel_close(device);
    uint32_t done = 0, total = 0;
    for (const Event& e : events)
        if (e.total > 0) {
            EXPECT_LE(e.done, e.total);
            done = e.done;
            total = e.total;
        }
    // The file has 1 + 40 * 3 + 1 = 122 lines, but only the 40 data records, the address record
    // and the end record count: 42. Comments and blank lines would otherwise keep the progress
    // from matching what is sent.
    EXPECT_EQ(total, 42u);
    EXPECT_EQ(done, total);
}

TEST(Library, ReadsATargetsFileIntoTargetWords) {
    CTempFile good("# the bench\n--udp 127.0.0.1:6001\n\n--serial /dev/ttyS3 --baud 9600\n"
                   "--usb 04D8:003C:SN1\n");
    tarvel_device_list* list = nullptr;
    char error[256];
    ASSERT_EQ(tarvel_read_targets(good.Path().c_str(), &list, error, sizeof error), TARVEL_OK)
        << error;
    ASSERT_EQ(tarvel_device_list_count(list), 3u);
    EXPECT_STREQ(tarvel_device_list_target(list, 0), "udp:127.0.0.1:6001");
    EXPECT_STREQ(tarvel_device_list_target(list, 1), "serial:/dev/ttyS3@9600");
    EXPECT_STREQ(tarvel_device_list_target(list, 2), "usb:04D8:003C:SN1");
    EXPECT_EQ(tarvel_device_list_description(list, 1), good.Path() + ":4");
    tarvel_device_list_free(list);
    EXPECT_EQ(tarvel_device_list_count(list), 0u);
    // The second line is a target word, as tarvel_open takes it, and not an option as this file
    // needs it. One bad line refuses the whole file, and list, which still holds the freed handle,
    // must come back as null.
    CTempFile bad("--udp 127.0.0.1:6001\nudp:127.0.0.1:6002\n");
    EXPECT_EQ(tarvel_read_targets(bad.Path().c_str(), &list, error, sizeof error),
              TARVEL_ERROR_FILE);
    EXPECT_EQ(list, nullptr);
    // rfind with position 0 can match only at the start, so the message has to begin with the
    // file's name and the line number.
    EXPECT_EQ(std::string(error).rfind(bad.Path() + ":2: ", 0), 0u) << error;
}

TEST(Library, TheLibraryIsTheVersionItsHeaderDeclares) {
    // Checked while compiling: the header's combined number must agree with its three parts. The
    // calls below then ask the library that is loaded at run time, which can differ from the
    // header the program was built with.
    static_assert(TARVEL_HEADER_VERSION == TARVEL_MAKE_VERSION(TARVEL_VERSION_MAJOR,
                                                               TARVEL_VERSION_MINOR,
                                                               TARVEL_VERSION_PATCH));
    static_assert(TARVEL_HEADER_VERSION >= TARVEL_MAKE_VERSION(1, 2, 0));
    std::string header = std::to_string(TARVEL_VERSION_MAJOR) + "." +
                         std::to_string(TARVEL_VERSION_MINOR) + "." +
                         std::to_string(TARVEL_VERSION_PATCH);
    EXPECT_EQ(tarvel_library_version(), header);
    EXPECT_EQ(tarvel_abi_version(), TARVEL_ABI_VERSION);
}

// A thread ended by forced unwinding in a call (pthread_exit from its progress callback, as
// pthread_cancel does) unwinds through the library: the process goes on, the handle is free
// again and closes, and the device flashes from a new handle.
TEST(Library, AThreadEndedInsideACallUnwindsThroughTheLibrary) {
    SimOnLoopback sim;
    CTempFile file(Firmware(200));
    FirmwareHandle fw(file.Path());
    tarvel_device* device = Open(Target(sim));
    ASSERT_NE(device, nullptr);
    struct Call {
        tarvel_device* device;
        tarvel_firmware* firmware;
    } call{device, fw.handle};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      auto* c = static_cast<Call*>(arg);
                      tarvel_flash(
                          c->device, c->firmware, 1, 0,
                          [](void*, tarvel_phase phase, uint32_t, uint32_t, int) {
                              if (phase == TARVEL_PHASE_PROGRAMMING)
                                  pthread_exit(nullptr);
                          },
                          nullptr);
                      return arg; // not reached: the thread ended in its callback
                  },
                  &call),
              0);
    void* result = &call;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, nullptr); // pthread_exit's value: it unwound, it did not return
    int major = 0, minor = 0;
    EXPECT_EQ(tarvel_read_version(device, &major, &minor, nullptr, nullptr), TARVEL_OK);
    tarvel_close(device);
    device = Open(Target(sim));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(tarvel_flash(device, fw.handle, 0, 0, nullptr, nullptr), TARVEL_OK)
        << tarvel_device_error(device);
    tarvel_close(device);
}
