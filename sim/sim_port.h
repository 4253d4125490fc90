#pragma once
// A port the simulated device is reached through: a UDP socket on a loopback address, a
// pseudo-terminal, or a local socket that the tests' stand-in hidapi library takes for a USB
// HID device. A port receives requests and sends answers; what a request means, and which
// faults befall its answer, is the server's and the outbox's (sim_server.h, sim_outbox.h).
//
// Thread safety: one thread (the server's) uses a port.

#include "core/engine/operations.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

// Where an answer goes back to: the sender of a UDP request, or the HID connection a report
// came on; neither for the pseudo-terminal, whose other end is the one peer.
struct SimPeer {
    sockaddr_in udp{}; // family 0 when not UDP
    int connection = -1;
};

// What a simulated USB HID device tells enumeration.
struct SimHidIdentity {
    uint16_t vendorId = DEFAULT_VENDOR_ID;
    uint16_t productId = DEFAULT_PRODUCT_ID;
    std::string serialNumber = "SIM0001";
    std::string manufacturer = "Tarvel";
    std::string product = "Tarvel Bootloader (simulated)";
};

// Told of each request a port receives.
class CSimRequestHandler {
public:
    virtual ~CSimRequestHandler() = default;
    virtual void Request(const SimPeer& from, const uint8_t* data, size_t length) = 0;
};

class CSimPort {
public:
    virtual ~CSimPort() = default;
    // Waits at most timeoutMs for requests and hands each one received to handler.
    virtual void Receive(int timeoutMs, CSimRequestHandler& handler) = 0;
    // Sends bytes to peer; an answer to a peer that is gone is dropped.
    virtual void Send(const SimPeer& to, const std::vector<uint8_t>& bytes) = 0;
};

// A UDP socket bound to address (dotted, in 127.0.0.0/8) and port (0: any free one); bound is
// the port it got. nullptr with a reason in error.
std::unique_ptr<CSimPort> OpenUdpPort(const std::string& address, uint16_t port, uint16_t& bound,
                                      std::string& error);
// A pseudo-terminal in raw mode; path is the device a serial link opens.
std::unique_ptr<CSimPort> OpenPtyPort(std::string& path, std::string& error);
// A USB HID device on a local seqpacket socket at path: each connection first receives the
// identity as one message ("TARVEL-HID VID PID", then serial number, manufacturer and product,
// a line each); after that every message is one 64-byte report, output reports in, input
// reports out (answers cut into 64-byte reports, the last one zero-filled). Closing the port
// pulls the device out: its connections are closed and the socket's path removed.
std::unique_ptr<CSimPort> OpenHidPort(const std::string& path, const SimHidIdentity& identity,
                                      std::string& error);

} // namespace tarvel
