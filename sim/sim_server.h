#pragma once
// The simulated device behind one port (a UDP socket bound to a loopback address, a
// pseudo-terminal, or a HID socket for the tests' stand-in hidapi library), with seeded,
// reproducible fault injection in its outbox. Over UDP, answers go to whoever sent the request;
// over the pseudo-terminal, to whoever holds its other end; over HID, to the connection the
// request came on.
//
// Thread safety: Start runs the server on a thread of its own until Stop (or destruction);
// Counters, Flash and FaultCounters may be read after Stop, or from the serving thread;
// Datagrams and LastClient at any time.

#include "sim/sim_device.h"
#include "sim/sim_outbox.h"
#include "sim/sim_port.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {

// The longest a serving turn waits for a request: how soon Stop is heeded.
constexpr int SIM_WAIT_MS = 20;

class CSimServer final : private CSimRequestHandler {
public:
    CSimServer(const SimDeviceConfig& device, const SimFaults& faults);
    ~CSimServer() override;
    CSimServer(const CSimServer&) = delete;
    CSimServer& operator=(const CSimServer&) = delete;

    // Binds address (dotted, must lie in 127.0.0.0/8) and port (0: any free port). False with
    // a reason in error.
    bool Bind(const std::string& address, uint16_t port, std::string& error);
    uint16_t Port() const { return m_port; }
    // Opens a pseudo-terminal in raw mode; path is the device a serial link opens.
    bool OpenPty(std::string& path, std::string& error);
    // Listens as a USB HID device on a local seqpacket socket at path (OpenHidPort in
    // sim_port.h tells what goes over it).
    bool OpenHid(const std::string& path, const SimHidIdentity& identity, std::string& error);
    // The HID device is pulled out: every connection and the listening socket are closed and
    // the socket's path removed, so enumeration no longer finds it. Only while stopped.
    void UnplugHid();

    // Serves until stop becomes true; each wait is bounded to SIM_WAIT_MS.
    void Serve(const std::atomic<bool>& stop);
    // Serves on a thread of its own.
    void Start();
    void Stop();

    const CSimDevice& Device() const { return m_device; }
    const SimFaultCounters& FaultCounters() const { return m_outbox.Counters(); }
    uint32_t Datagrams() const { return m_datagrams.load(); }
    // Keeps every datagram (or serial read) as received, dropped ones too, from now on.
    void RecordReceived(bool on) { m_recordReceived = on; }
    // What was kept; after Stop.
    const std::vector<std::vector<uint8_t>>& Received() const { return m_received; }
    // The source of the last UDP request (family 0 before the first); any thread.
    sockaddr_in LastClient() const;

private:
    class CSink;

    // CSimRequestHandler: a request from a port, to the device unless a fault drops it.
    void Request(const SimPeer& from, const uint8_t* data, size_t length) override;

    CSimDevice m_device;
    CSimOutbox m_outbox;
    std::unique_ptr<CSimPort> m_link; // the port the device is reached through
    bool m_hid = false;
    uint16_t m_port = 0;
    std::atomic<uint32_t> m_datagrams{0};
    mutable std::mutex m_clientMutex;
    sockaddr_in m_lastClient{};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_recordReceived{false};
    std::vector<std::vector<uint8_t>> m_received;
    std::thread m_thread;
};

} // namespace tarvel
