#pragma once
// The simulated device on a UDP socket bound to a loopback address, or on a pseudo-terminal,
// with seeded, reproducible fault injection. Over UDP, answers go to whoever sent the request;
// over the pseudo-terminal, to whoever holds its other end.
//
// Thread safety: Start runs the server on a thread of its own until Stop (or destruction);
// Counters, Flash and FaultCounters may be read after Stop, or from the serving thread;
// Datagrams at any time.

#include "link/operations.h"
#include "sim/sim_device.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {

struct SimFaults {
    uint64_t seed = 1;
    double dropRequest = 0; // the request is ignored
    double dropAnswer = 0;  // the answer is not sent
    double duplicate = 0;   // the answer is sent twice
    double corrupt = 0;     // one byte of the answer is changed
    double delay = 0;       // the answer is held delayMs
    uint32_t delayMs = 0;
    double split = 0;            // the answer goes out in two datagrams
    double noise = 0;            // a datagram of random bytes goes out before the answer
    uint32_t codes = 0xFFFFFFFF; // bit n set: faults apply to requests with code n
};

// What a simulated USB HID device tells enumeration.
struct SimHidIdentity {
    uint16_t vendorId = DEFAULT_VENDOR_ID;
    uint16_t productId = DEFAULT_PRODUCT_ID;
    std::string serialNumber = "SIM0001";
    std::string manufacturer = "Tarvel";
    std::string product = "Tarvel Bootloader (simulated)";
};

struct SimFaultCounters {
    uint32_t droppedRequests = 0;
    uint32_t droppedAnswers = 0;
    uint32_t duplicated = 0;
    uint32_t corrupted = 0;
    uint32_t delayed = 0;
    uint32_t split = 0;
    uint32_t noise = 0;
};

class CSimServer {
public:
    CSimServer(const SimDeviceConfig& device, const SimFaults& faults);
    ~CSimServer();
    CSimServer(const CSimServer&) = delete;
    CSimServer& operator=(const CSimServer&) = delete;

    // Binds address (dotted, must lie in 127.0.0.0/8) and port (0: any free port). False with
    // a reason in error.
    bool Bind(const std::string& address, uint16_t port, std::string& error);
    uint16_t Port() const { return m_port; }
    // Opens a pseudo-terminal in raw mode; path is the device a serial link opens.
    bool OpenPty(std::string& path, std::string& error);
    // Listens as a USB HID device on a local seqpacket socket at path, for the stand-in hidapi
    // library the tests build: each connection first receives the identity as one message
    // ("TARVEL-HID VID PID", then serial number, manufacturer and product, a line each); after
    // that every message is one 64-byte report, output reports in, input reports out (answers
    // cut into 64-byte reports, the last one zero-filled).
    bool OpenHid(const std::string& path, const SimHidIdentity& identity, std::string& error);
    // The HID device is pulled out: every connection and the listening socket are closed and
    // the socket's path removed, so enumeration no longer finds it. Only while stopped.
    void UnplugHid();

    // Serves until stop becomes true; each wait is bounded to 20 ms.
    void Serve(const std::atomic<bool>& stop);
    // Serves on a thread of its own.
    void Start();
    void Stop();

    const CSimDevice& Device() const { return m_device; }
    const SimFaultCounters& FaultCounters() const { return m_faultCounters; }
    uint32_t Datagrams() const { return m_datagrams.load(); }
    // Keeps every datagram (or serial read) as received, dropped ones too, from now on.
    void RecordReceived(bool on) { m_recordReceived = on; }
    // What was kept; after Stop.
    const std::vector<std::vector<uint8_t>>& Received() const { return m_received; }
    // The source of the last UDP request (family 0 before the first); any thread.
    sockaddr_in LastClient() const;

private:
    struct Outgoing {
        uint64_t dueMs;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
        int fd = -1; // HID: the connection the answer goes to
    };
    class CSink;

    bool Chance(double p);
    bool FaultsApplyTo(const uint8_t* datagram, size_t length) const;
    void Queue(const sockaddr_in& to, const uint8_t* frame, size_t length, uint32_t delayMs);
    void QueueFaulty(const sockaddr_in& to, const uint8_t* frame, size_t length, uint32_t delayMs);
    void SendReports(int fd, const std::vector<uint8_t>& bytes);
    void ServeHid(int timeoutMs);
    void Flush(uint64_t nowMs);

    CSimDevice m_device;
    SimFaults m_faults;
    SimFaultCounters m_faultCounters;
    std::mt19937_64 m_random;
    int m_socket = -1;    // the UDP socket, or the pseudo-terminal's master side
    int m_ptyHolder = -1; // our own open of the terminal side, so the master never hangs up
    bool m_serial = false;
    bool m_hid = false;
    std::string m_hidPath;
    std::string m_hidIdentity;     // the first message of every connection
    std::vector<int> m_hidClients; // connections to the HID device
    int m_replyFd = -1;            // the connection whose request is being answered
    uint16_t m_port = 0;
    std::atomic<uint32_t> m_datagrams{0};
    mutable std::mutex m_clientMutex;
    sockaddr_in m_lastClient{};
    std::vector<Outgoing> m_outgoing;
    bool m_faultsActive = true; // for the request being handled
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_recordReceived{false};
    std::vector<std::vector<uint8_t>> m_received;
    std::thread m_thread;
};

} // namespace tarvel
