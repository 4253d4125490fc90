#pragma once
// The socket calls CUdpLink makes, behind an interface so that tests can check what would be
// sent where without sending anything. One backend file per system holds the real one
// (udp_socket_posix.cpp).

#include "core/transport/ipv4.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvel {

class CUdpSocketApi {
public:
    virtual ~CUdpSocketApi() = default;
    // An IPv4 UDP socket, or NO_SOCKET.
    virtual SocketHandle Socket() = 0;
    // Sets the receive time-out in milliseconds; false on failure.
    virtual bool SetReceiveTimeout(SocketHandle socket, uint32_t ms) = 0;
    // Sends one datagram; bytes sent or SOCKET_FAILED.
    virtual long SendTo(SocketHandle socket, const uint8_t* data, size_t length,
                        const Ipv4Endpoint& to) = 0;
    // Takes one datagram, waiting at most the receive time-out (or not at all when wait is
    // false). Returns its full length (which may exceed size: then only size bytes were
    // stored) or SOCKET_FAILED; from is its source.
    virtual long ReceiveFrom(SocketHandle socket, uint8_t* buffer, size_t size, Ipv4Endpoint& from,
                             bool wait) = 0;
    virtual void CloseSocket(SocketHandle socket) = 0;
    // Binds the socket to a local address and port (port 0: any free one); the link itself never
    // binds, a device's side (tests, a simulator) does. False on failure.
    virtual bool Bind(SocketHandle socket, const Ipv4Endpoint& local) = 0;
    // The address and port the socket is bound to (after Bind, or after its first send).
    virtual bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint& local) = 0;
    // The system's words for the last call that failed on this thread.
    virtual std::string LastErrorText() { return {}; }
};

// The system's sockets.
CUdpSocketApi& SystemUdpSocketApi();

} // namespace tarvel
