#pragma once
// The socket calls CUdpLink makes, behind an interface so that tests can check what would be
// sent where without sending anything. posix_udp_socket.cpp holds the real one.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

constexpr int INVALID_SOCKET = -1;
constexpr long SOCKET_ERROR = -1;

class CUdpSocketApi {
public:
    virtual ~CUdpSocketApi() = default;
    // An IPv4 UDP socket, or INVALID_SOCKET.
    virtual int Socket() = 0;
    // Sets the receive time-out in milliseconds; false on failure.
    virtual bool SetReceiveTimeout(int socket, uint32_t ms) = 0;
    // Sends one datagram; bytes sent or SOCKET_ERROR.
    virtual long SendTo(int socket, const uint8_t* data, size_t length, const sockaddr_in& to) = 0;
    // Takes one datagram, waiting at most the receive time-out (or not at all when wait is
    // false). Returns its full length (which may exceed size: then only size bytes were
    // stored) or SOCKET_ERROR; from is its source.
    virtual long ReceiveFrom(int socket, uint8_t* buffer, size_t size, sockaddr_in& from,
                             bool wait) = 0;
    virtual void CloseSocket(int socket) = 0;
};

// The POSIX sockets implementation.
CUdpSocketApi& PosixUdpSocketApi();
