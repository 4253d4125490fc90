/*
 * Carries the UDP socket interface over to the POSIX calls and turns their failures into
 * INVALID_SOCKET, SOCKET_ERROR or false. The one shared object holds no state, so each call works
 * only on the descriptor it is given, which the caller must close.
 */
#include "transport/udp_socket_api.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

class CPosixUdpSocketApi final : public CUdpSocketApi {
public:
    int Socket() override {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        return s < 0 ? INVALID_SOCKET : s;
    }

    bool SetReceiveTimeout(int socket, uint32_t ms) override {
        timeval tv{};
        tv.tv_sec = ms / 1000;
        // The remainder goes in as microseconds: 1500 ms becomes 1 s and 500000 us. With ms at 0
        // the socket has no time-out, and a waiting receive blocks until a datagram comes.
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }

    long SendTo(int socket, const uint8_t* data, size_t length, const sockaddr_in& to) override {
        ssize_t sent;
        do {
            sent = ::sendto(socket, data, length, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        return sent < 0 ? SOCKET_ERROR : static_cast<long>(sent);
    }

    long ReceiveFrom(int socket, uint8_t* buffer, size_t size, sockaddr_in& from,
                     bool wait) override {
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC makes recvfrom return the datagram's real length, so oversized ones show.
        ssize_t got = ::recvfrom(socket, buffer, size, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A source that is not a full IPv4 address counts as a failure, though its datagram has
        // already left the queue.
        if (got < 0 || fromLength < sizeof(sockaddr_in) || from.sin_family != AF_INET)
            return SOCKET_ERROR;
        return static_cast<long>(got);
    }

    void CloseSocket(int socket) override { ::close(socket); }
};

CPosixUdpSocketApi g_posixApi;

} // namespace

CUdpSocketApi& PosixUdpSocketApi() {
    return g_posixApi;
}
