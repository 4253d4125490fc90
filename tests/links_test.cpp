// The serial link over pseudo-terminals and the USB HID link over a fake HID layer. No real
// serial port or HID device is ever opened.

#include "core/transport/hid_link.h"
#include "core/transport/ipv4.h"
#include "core/transport/serial_link.h"
#include "core/transport/transport.h"
#include "engine_fakes.h"
#include "link_fakes.h"
#include "loader_link_access.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

using namespace tarvel;

namespace {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal; the link opens its terminal side by path.
struct Pty {
    // Opens a master and makes its terminal side ready to be opened by path. grantpt and unlockpt
    // must both run before anything opens that path. ptsname returns a pointer to storage that a
    // later call may overwrite, so the name is copied into a string at once.
    Pty() {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
    }
    ~Pty() { close(master); }
    // Collects what the link wrote, in up to 100 polls of 20 ms, so it gives up after about 2
    // seconds of silence. The result can be shorter than want, or longer, since one read takes up
    // to 512 bytes; callers compare the whole vector.
    Bytes ReadMaster(size_t want) {
        Bytes got;
        for (int k = 0; k < 100 && got.size() < want; ++k) {
            pollfd pfd{master, POLLIN, 0};
            // A timeout and a poll error both just use up one of the 100 tries.
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            uint8_t buffer[512];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    int master;
    std::string path;
};

} // namespace

TEST(SerialLink, PortAndRateTables) {
    CSerialLink link;
    EXPECT_STREQ(link.PortName(0), "/dev/ttyS0");
    EXPECT_STREQ(link.PortName(9), "/dev/ttyS9");
    EXPECT_STREQ(link.PortName(24), "/dev/ttyS24");
    // Names run from index 0 to 24. An index past the end gives an empty string, as a rate index
    // past the end gives 0.
    EXPECT_STREQ(link.PortName(25), "");
    EXPECT_EQ(link.BaudRate(0), 9600u);
    EXPECT_EQ(link.BaudRate(4), 115200u);
    EXPECT_EQ(link.BaudRate(5), 0u);
}

TEST(SerialPort, EachSystemErrorHasItsKind) {
    Pty pty;
    LinkOpenError error;
    // Stays open through all the cases below, which is what makes the first of them, a second open
    // of the same path, fail as InUse.
    SerialHandle held = SerialOpen(pty.path.c_str(), error);
    ASSERT_NE(held, NO_SERIAL_PORT) << error.message;
    EXPECT_EQ(error.kind, OpenFailure::None);
    struct Case {
        std::string path;
        // /dev/null can be opened but is not a terminal, hence NotAPort rather than NotFound. An
        // empty path counts as NotFound.
        OpenFailure kind;
    } cases[] = {
        {pty.path, OpenFailure::InUse},
        {NO_SUCH_SERIAL_PORT, OpenFailure::NotFound},
        {"/dev/null", OpenFailure::NotAPort},
        {"", OpenFailure::NotFound},
    };
    for (const auto& c : cases) {
        // The same error object serves every case, so each failed open has to overwrite the kind,
        // device and message left by the one before.
        EXPECT_EQ(SerialOpen(c.path.c_str(), error), NO_SERIAL_PORT) << c.path;
        EXPECT_EQ(error.kind, c.kind) << c.path;
        EXPECT_EQ(error.device, c.path);
        EXPECT_FALSE(error.message.empty()) << c.path;
    }
    // Nothing arrives: a read gives back nothing (within its 5 ms bound; not timed here).
    uint8_t buffer[16];
    EXPECT_EQ(SerialRead(held, buffer, sizeof buffer, 5), 0u);
    // Nobody reads the other side: a write larger than the terminal's buffers gives up.
    std::vector<uint8_t> flood(1 << 20, 0x55);
    EXPECT_FALSE(SerialWrite(held, flood.data(), flood.size(), 50));
    SerialClose(held);
}

TEST(SerialLink, OpenFailures) {
    Pty pty;
    // Each failed open keeps the link's report, as the window shows it in a box.
    auto reported = [](const CSerialLink& link) {
        // The shown text is the same whether the port was held or missing; only the fields checked
        // in the SerialPort test tell the causes apart.
        const LinkOpenError& e = link.OpenError();
        EXPECT_EQ(e.shown, "Not able to open com port!");
        EXPECT_EQ(e.shownCaption, "");
        EXPECT_FALSE(e.shownAsError);
    };
    CSerialLink first, second;
    // The path set here decides which device is tried. Open gets 0 and 4 throughout the test, and
    // index 0 alone would name /dev/ttyS0.
    first.SetDevicePath(pty.path);
    first.Open(0, 4);
    ASSERT_TRUE(first.IsOpen());
    second.SetDevicePath(pty.path);
    second.Open(0, 4); // held by the first
    EXPECT_FALSE(second.IsOpen());
    reported(second);
    second.SetDevicePath(NO_SUCH_SERIAL_PORT);
    second.Open(0, 4);
    EXPECT_FALSE(second.IsOpen());
    reported(second);
    // An open port is closed before the next open, even one that fails.
    first.SetDevicePath(NO_SUCH_SERIAL_PORT);
    first.Open(0, 4);
    EXPECT_FALSE(first.IsOpen());
    reported(first);
    second.SetDevicePath(pty.path);
    // Works only because the first link's failed open had already let go of this terminal;
    // otherwise it would be refused as in use, as it was above.
    second.Open(0, 4);
    EXPECT_TRUE(second.IsOpen());
    // This link has failed twice by now, so an empty text shows that a successful open clears the
    // old report.
    EXPECT_EQ(second.OpenError().shown, "");
    second.Close();
    // Closing a link that is already closed must do no harm.
    second.Close();
}

TEST(SerialLink, ReadsTakeWhatArrivedUpToTheBuffer) {
    Pty pty;
    CSerialLink link;
    link.SetDevicePath(pty.path);
    link.Open(0, 4);
    ASSERT_TRUE(link.IsOpen());
    uint8_t buffer[245];
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0); // nothing within 5 ms
    Bytes block(300);
    for (size_t k = 0; k < block.size(); ++k)
        block[k] = static_cast<uint8_t>(k);
    ASSERT_EQ(write(pty.master, block.data(), block.size()), 300);
    // 300 bytes are waiting and the buffer holds 245, so the first read fills it and the next gets
    // the other 55, starting at block[245]. What does not fit must stay queued, not be dropped.
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 245);
    EXPECT_EQ(buffer[244], 244);
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 55);
    EXPECT_EQ(buffer[0], 245 & 0xFF);
    // Every byte value passes unchanged both ways: the port is raw.
    Bytes all(256);
    for (int k = 0; k < 256; ++k)
        all[k] = static_cast<uint8_t>(k);
    // In a terminal's usual line mode, values such as 0x03, 0x0A and 0x0D would be acted on or
    // changed, and echo would send the 300 bytes above back to the master, ahead of these 256.
    EXPECT_NE(link.Write(all.data(), 256), 0);
    EXPECT_EQ(pty.ReadMaster(256), all);
}

TEST(HidLink, ReportsAreCutAndPadded) {
    CFakeHidApi api;
    CFakeDeviceMonitor monitor;
    api.devices.push_back({HidEntry("/dev/hidraw3", 0x4D8, 0x3C)});
    CHidLink link;
    link.SetBackend(&api, &monitor);
    ASSERT_EQ(link.Open(0x4D8, 0x3C, nullptr), 1);
    Bytes data(130);
    // The values run from 1 to 130, so no data byte can be mistaken for the 0xFF padding.
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>(k + 1);
    // An empty write returns 0 and sends no report at all, not one made of padding.
    EXPECT_EQ(link.Write(data.data(), 0), 0);
    EXPECT_TRUE(api.written.empty());
    struct Case {
        int32_t length;
        size_t reports;
    } cases[] = {{10, 1}, {64, 1}, {65, 2}, {130, 3}};
    // Lengths are rounded up to whole 64-byte payloads: 64 still fits one report, 65 needs a
    // second holding 1 data byte and 63 of padding, and 130 needs three, the last with 2 data
    // bytes and 62 of padding.
    for (const auto& c : cases) {
        api.written.clear();
        EXPECT_NE(link.Write(data.data(), c.length), 0);
        ASSERT_EQ(api.written.size(), c.reports) << c.length;
        for (size_t r = 0; r < c.reports; ++r) {
            const Bytes& report = api.written[r];
            // One byte of report ID, 0 here, and then the 64 bytes of payload.
            ASSERT_EQ(report.size(), 65u);
            EXPECT_EQ(report[0], 0x00);
            for (size_t k = 0; k < 64; ++k) {
                // Position in the caller's data. For length 130, report 2 byte 1 is data[129], the
                // last one, and byte 2 is at 130, so padding is expected there.
                size_t at = r * 64 + k;
                EXPECT_EQ(report[1 + k], at < static_cast<size_t>(c.length) ? data[at] : 0xFF)
                    << c.length << " report " << r << " byte " << k;
            }
        }
    }
    uint8_t buffer[245];
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0);
    api.Input(Bytes(64, 0x5A));
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 64);
    EXPECT_EQ(buffer[63], 0x5A);
    link.Close();
    // The fake's Close only counts calls and its Write would still accept data, so the 0 has to
    // come from the link.
    EXPECT_EQ(link.Write(data.data(), 10), 0);
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0);
}

TEST(HidLink, OpensTheFirstMatchingDeviceThatOpens) {
    CFakeHidApi api;
    CFakeDeviceMonitor monitor;
    api.devices.push_back({HidEntry("/dev/hidraw0", 0x1234, 0x9ABC)});
    api.devices.push_back({HidEntry("/dev/hidraw1", 0x4D8, 0x3C), false}); // does not open
    api.devices.push_back({HidEntry("/dev/hidraw2", 0x4D8, 0x3C)});
    api.devices.push_back({HidEntry("/dev/hidraw3", 0x4D8, 0x3C)});
    CHidLink link;
    link.SetBackend(&api, &monitor);
    // The list is tried in order: hidraw0 has other ids, hidraw1 matches but is refused, and
    // hidraw2 opens, so hidraw3 is not reached.
    ASSERT_EQ(link.Open(0x4D8, 0x3C, nullptr), 1);
    EXPECT_EQ(link.DevicePath(), "/dev/hidraw2");
    // Paths are compared without regard to case.
    EXPECT_TRUE(link.MatchesDevicePath("/DEV/HIDRAW2"));
    EXPECT_FALSE(link.MatchesDevicePath("/dev/hidraw3"));
    EXPECT_TRUE(monitor.Running());
    link.Close();
    EXPECT_FALSE(monitor.Running());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_TRUE(link.MatchesDevicePath("/dev/hidraw2")); // kept after Close
    // A device refused on the way leaves no report once a later one opens.
    EXPECT_EQ(link.OpenError().shown, "");
}

TEST(HidLink, PicksOneOfEqualDevicesBySerialNumberOrNode) {
    int reports = 0;
    CFakeHidApi api;
    CFakeDeviceMonitor monitor;
    api.devices.push_back({HidEntry("/dev/hidraw1", 0x4D8, 0x3C, "A1"), false}); // does not open
    api.devices.push_back({HidEntry("/dev/hidraw2", 0x4D8, 0x3C, "A1")});
    api.devices.push_back({HidEntry("/dev/hidraw3", 0x4D8, 0x3C, "B2")});
    api.devices.push_back({HidEntry("/dev/hidraw4", 0x1234, 0x5678, "B2")});
    struct Case {
        const char* serial;
        const char* path;
        const char* opened; // "" when none
        // The matching device that would not open. It is kept even when another one was opened
        // after it, as in the A1 case.
        const char* refused;
    } cases[] = {
        {"B2", "", "/dev/hidraw3", ""},
        {"A1", "", "/dev/hidraw2", "/dev/hidraw1"},
        {"", "/dev/hidraw4", "/dev/hidraw4", ""}, // a node is taken whatever its ids
        {"C3", "", "", ""},
        {"", "/dev/hidraw1", "", "/dev/hidraw1"},
    };
    for (const auto& c : cases) {
        // A new link for each case, so that no selection, refused path or report carries over from
        // the last.
        CHidLink link;
        link.SetBackend(&api, &monitor);
        link.SelectDevice(c.serial, c.path);
        bool opened = link.Open(0x4D8, 0x3C, nullptr) == 1;
        EXPECT_EQ(opened, *c.opened != 0) << c.serial << c.path;
        if (opened) {
            EXPECT_EQ(link.DevicePath(), c.opened);
        }
        EXPECT_EQ(link.RefusedPath(), c.refused) << c.serial << c.path;
        reports += !link.OpenError().shown.empty();
    }
    EXPECT_EQ(reports, 2); // the two that found nothing to open
}

namespace {

// Where each node is plugged in.
class CPortCatalog final : public CDeviceCatalog {
public:
    const char* Unavailable() override { return nullptr; }
    void SerialPorts(std::vector<SerialPortEntry>& ports) override { ports.clear(); }
    // hidraw2 and hidraw4 share a port so that the ids have to decide between them, and 1-1.4.1
    // begins with 1-1.4 so that comparing only the start of a path would be caught.
    std::string UsbPathOf(const std::string& node) override {
        if (node == "/dev/hidraw1")
            return "1-1.2";
        if (node == "/dev/hidraw2" || node == "/dev/hidraw4")
            return "1-1.4";
        return node == "/dev/hidraw3" ? "1-1.4.1" : "";
    }
};

} // namespace

TEST(HidLink, PicksTheDeviceInAUsbPortWhateverItsSerialNumber) {
    CFakeHidApi api;
    CFakeDeviceMonitor monitor;
    CPortCatalog catalog;
    api.devices.push_back({HidEntry("/dev/hidraw1", 0x4D8, 0x3C, "A1")});
    // Listed ahead of hidraw2, so choosing by port alone would take this one. Unlike a chosen
    // node, a chosen port still needs matching ids.
    api.devices.push_back({HidEntry("/dev/hidraw4", 0x1234, 0x5678)}); // other ids, same port
    api.devices.push_back({HidEntry("/dev/hidraw2", 0x4D8, 0x3C)});
    api.devices.push_back({HidEntry("/dev/hidraw3", 0x4D8, 0x3C, "A1")}); // a hub further down
    struct Case {
        const char* port;
        const char* opened; // "" when none
    } cases[] = {
        {"1-1.4", "/dev/hidraw2"},
        {"1-1.2", "/dev/hidraw1"},
        {"1-1.4.1", "/dev/hidraw3"},
        {"1-1", ""}, // a hub's port is not the ports below it
        {"1-1.3", ""},
    };
    for (const auto& c : cases) {
        CHidLink link;
        link.SetBackend(&api, &monitor, &catalog);
        link.SelectDevice("", "", c.port);
        // Presence is asked before opening and must follow the same port choice as Open does.
        EXPECT_EQ(link.DevicePresent(0x4D8, 0x3C), *c.opened != 0) << c.port;
        bool opened = link.Open(0x4D8, 0x3C, nullptr) == 1;
        EXPECT_EQ(opened, *c.opened != 0) << c.port;
        if (opened) {
            EXPECT_EQ(link.DevicePath(), c.opened);
        }
    }
}

TEST(HidLink, NotFoundAndUnavailable) {
    CFakeHidApi api;
    CFakeDeviceMonitor monitor;
    // The vendor matches and the product is one off, so both ids have to agree.
    api.devices.push_back({HidEntry("/dev/hidraw0", 0x4D8, 0x3D)});
    CHidLink link;
    link.SetBackend(&api, &monitor);
    EXPECT_EQ(link.Open(0x4D8, 0x3C, nullptr), 0);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.OpenError().shown, "USB Device with VID= 0x4D8 and PID= 0x3C is not found");
    EXPECT_EQ(link.OpenError().shownCaption, "");
    EXPECT_TRUE(link.OpenError().shownAsError);
    api.unavailable = "libhidapi-hidraw.so.0 is not installed";
    // This product id is in the list, so only the unavailable HID layer can make the open fail.
    // The reason it gives must appear in the report.
    EXPECT_EQ(link.Open(0x4D8, 0x3D, nullptr), 0);
    EXPECT_TRUE(api.opened.empty());
    EXPECT_NE(link.OpenError().shown.find("libhidapi-hidraw.so.0 is not installed"),
              std::string::npos);
    // Neither failed open may start the monitor.
    EXPECT_EQ(monitor.starts, 0);
}

TEST(Ipv4, DottedQuadsReadAsTheSystemReadsThem) {
    // Parsed and printed only: nothing is sent to any of these addresses. The project's own
    // parser and printer against the C library's, which the UDP backends no longer need.
    for (const char* text :
         {"127.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.1.11", "192.0.2.20", "256.1.1.1",
          "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4 ", "", "a.b.c.d", "1..2.3", "-1.2.3.4",
          "1.2.3.04", "300.300.300.300", "1.2.3.4:5"}) {
        in_addr expected{};
        bool system = inet_pton(AF_INET, text, &expected) == 1;
        uint32_t address = 0;
        EXPECT_EQ(ParseDottedQuad(text, address), system) << text;
        if (!system)
            continue;
        EXPECT_EQ(address, expected.s_addr) << text;
        char printed[16];
        EXPECT_STREQ(FormatDottedQuad(address, printed), text);
    }
    uint8_t octets[4];
    Ipv4Octets(Ipv4FromOctets(192, 168, 1, 11), octets);
    EXPECT_EQ(octets[0], 192);
    EXPECT_EQ(octets[3], 11);
}

namespace {

// A transport that takes what is written and hands out what a test queued.
class CScriptedTransport final : public CTransport {
public:
    bool Open(CDeviceListener*) override { return open = true; }
    bool IsOpen() const override { return open; }
    void Close() override { open = false; }
    long Write(const uint8_t* data, uint16_t length) override {
        written.emplace_back(data, data + length);
        return length;
    }
    uint16_t Read(uint8_t*, uint16_t) override { return 0; }
    std::string Describe() const override { return "scripted"; }
    const LinkOpenError& OpenError() const override { return error; }
    bool open = false;
    std::vector<Bytes> written;
    LinkOpenError error;
};

} // namespace

TEST(Transport, EachLinkSaysWhatItTalksTo) {
    CUdpLink udp;
    CSerialLink serial;
    CHidLink hid;
    // The address goes in as network byte order, hence htonl. None of the three links is opened to
    // be described.
    EXPECT_EQ(MakeUdpTransport(udp, 6234, htonl(INADDR_LOOPBACK))->Describe(),
              "udp:127.0.0.1:6234");
    EXPECT_EQ(MakeHidTransport(hid, 0x4D8, 0x3C)->Describe(), "usb:04D8:003C");
    // Once set, the path is what gets described, not the table's name for index 0.
    serial.SetDevicePath("/dev/ttyUSB3");
    EXPECT_EQ(MakeSerialTransport(serial, 0, 4)->Describe(), "serial:/dev/ttyUSB3");
}

TEST(Transport, TheEngineReadsAndWritesThroughTheOneItWasGiven) {
    auto owned = std::make_unique<CScriptedTransport>();
    // Kept because ownership moves to the link below. It is read again after CloseLink, so closing
    // must leave the transport object alive.
    CScriptedTransport* transport = owned.get();
    CLoaderLink link;
    ASSERT_TRUE(link.OpenTransport(std::move(owned), nullptr));
    EXPECT_EQ(link.Transport()->Describe(), "scripted");
    ASSERT_TRUE(link.SendCommand(CMD_GET_VERSION, 1, 10));
    // The request reaches the transport in this step, run by hand here in place of a turn of the
    // worker's loop.
    CLoaderLinkProbe::ServiceTransmit(link);
    ASSERT_EQ(transport->written.size(), 1u);
    // 0x01 opens the frame and 0x04 ends it. In between, 0x10 is put before a byte that would read
    // as a mark: the payload 0x01 becomes 0x10 0x01, and the check value 0x1021, low byte first,
    // becomes 0x21 0x10 0x10.
    EXPECT_EQ(transport->written[0], Bytes({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
    link.CloseLink();
    EXPECT_FALSE(transport->open);
    // The engine's own links were never touched.
    EXPECT_FALSE(link.UdpLink().IsOpen());
}
