// The UDP socket on POSIX sockets.

#include "core/transport/udp_socket_api.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tarvel {

namespace {

// Holds no state of its own, so one instance can serve several links; a failed call leaves its
// reason in errno for LastErrorText.
class CPosixUdpSocketApi final : public CUdpSocketApi {
public:
    SocketHandle Socket() override {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        return s < 0 ? NO_SOCKET : s;
    }

    bool SetReceiveTimeout(SocketHandle socket, uint32_t ms) override {
        // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000, the link's
        // 10 gives 0 and 10000. Zero would mean no time-out, so a read would block until a
        // datagram came.
        timeval tv{};
        tv.tv_sec = ms / 1000;
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        return ::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }

    long SendTo(SocketHandle socket, const uint8_t* data, size_t length,
                const Ipv4Endpoint& to) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Only the port is swapped; Ipv4Endpoint already holds the address in network order.
        address.sin_port = htons(to.port);
        address.sin_addr.s_addr = to.address;
        ssize_t sent;
        do {
            // A signal that interrupts the call before anything is sent leads to another try.
            // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
            sent = ::sendto(Fd(socket), data, length, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (sent < 0 && errno == EINTR);
        return sent < 0 ? SOCKET_FAILED : static_cast<long>(sent);
    }

    long ReceiveFrom(SocketHandle socket, uint8_t* buffer, size_t size, Ipv4Endpoint& from,
                     bool wait) override {
        sockaddr_in address{};
        socklen_t fromLength = sizeof address;
        // MSG_TRUNC makes recvfrom return the datagram's real length, so oversized ones show.
        ssize_t got = ::recvfrom(Fd(socket), buffer, size, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                                 reinterpret_cast<sockaddr*>(&address), &fromLength);
        // A time-out, or an empty queue under MSG_DONTWAIT, comes back as -1 and so as
        // SOCKET_FAILED. An empty datagram gives 0 and counts as received.
        if (got < 0 || fromLength < sizeof(sockaddr_in) || address.sin_family != AF_INET)
            return SOCKET_FAILED;
        from.address = address.sin_addr.s_addr;
        from.port = ntohs(address.sin_port);
        return static_cast<long>(got);
    }

    void CloseSocket(SocketHandle socket) override { ::close(Fd(socket)); }

    // Later library calls may change errno, so ask right after the failure; CUdpLink::Open does so
    // before it closes the socket.
    std::string LastErrorText() override { return std::strerror(errno); }

    bool Bind(SocketHandle socket, const Ipv4Endpoint& local) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(local.port);
        address.sin_addr.s_addr = local.address;
        return ::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint& local) override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // After a Bind to port 0, this tells which port the system picked.
        if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        local = {address.sin_addr.s_addr, ntohs(address.sin_port)};
        return true;
    }

private:
    static int Fd(SocketHandle socket) { return static_cast<int>(socket); }
};

CPosixUdpSocketApi g_posixApi;

} // namespace

CUdpSocketApi& SystemUdpSocketApi() {
    return g_posixApi;
}

} // namespace tarvel
