// The UDP socket on Windows Sockets 2.2.

#include "core/transport/udp_socket_api.h"

#include "core/system/win32_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mswsock.h>
#include <mutex>

namespace tarvel {

namespace {

// The receive time-out and the address family as Winsock takes them.
static_assert(sizeof(DWORD) == 4);

class CWinsockUdpSocketApi final : public CUdpSocketApi {
public:
    SocketHandle Socket() override {
        // Winsock is started once per process and left running until it ends.
        std::call_once(m_started, [this] {
            WSADATA data;
            m_startError = ::WSAStartup(MAKEWORD(2, 2), &data);
        });
        if (m_startError != 0) {
            ::WSASetLastError(m_startError);
            return NO_SOCKET;
        }
        SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == INVALID_SOCKET)
            return NO_SOCKET;
        // An ICMP "port unreachable" from a device that went away must not turn every later
        // read into an error: the answer to the next request still counts.
        BOOL reportReset = FALSE;
        DWORD returned = 0;
        ::WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned,
                   nullptr, nullptr);
        return static_cast<SocketHandle>(s);
    }

    bool SetReceiveTimeout(SocketHandle socket, uint32_t ms) override {
        DWORD timeout = ms; // Winsock takes milliseconds as a DWORD
        return ::setsockopt(Sock(socket), SOL_SOCKET, SO_RCVTIMEO,
                            reinterpret_cast<const char*>(&timeout), sizeof timeout) == 0;
    }

    long SendTo(SocketHandle socket, const uint8_t* data, size_t length,
                const Ipv4Endpoint& to) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(to.port);
        address.sin_addr.s_addr = to.address;
        int sent =
            ::sendto(Sock(socket), reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
                     reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return sent == SOCKET_ERROR ? SOCKET_FAILED : static_cast<long>(sent);
    }

    long ReceiveFrom(SocketHandle socket, uint8_t* buffer, size_t size, Ipv4Endpoint& from,
                     bool wait) override {
        if (!wait) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(Sock(socket), &readable);
            timeval now{0, 0};
            if (::select(0, &readable, nullptr, nullptr, &now) != 1)
                return SOCKET_FAILED;
        }
        sockaddr_in address{};
        int fromLength = sizeof address;
        int got = ::recvfrom(Sock(socket), reinterpret_cast<char*>(buffer), static_cast<int>(size),
                             0, reinterpret_cast<sockaddr*>(&address), &fromLength);
        long length = got;
        if (got == SOCKET_ERROR) {
            // A datagram longer than the buffer: its start was stored and the rest dropped. Its
            // real length is not told; one more than the buffer marks it as too long.
            if (::WSAGetLastError() != WSAEMSGSIZE)
                return SOCKET_FAILED;
            length = static_cast<long>(size) + 1;
        }
        if (fromLength < static_cast<int>(sizeof(sockaddr_in)) || address.sin_family != AF_INET)
            return SOCKET_FAILED;
        from.address = address.sin_addr.s_addr;
        from.port = ntohs(address.sin_port);
        return length;
    }

    void CloseSocket(SocketHandle socket) override { ::closesocket(Sock(socket)); }

    bool Bind(SocketHandle socket, const Ipv4Endpoint& local) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(local.port);
        address.sin_addr.s_addr = local.address;
        return ::bind(Sock(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
               0;
    }

    bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint& local) override {
        sockaddr_in address{};
        int length = sizeof address;
        if (::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        local = {address.sin_addr.s_addr, ntohs(address.sin_port)};
        return true;
    }

    std::string LastErrorText() override {
        return SystemErrorText(static_cast<uint32_t>(::WSAGetLastError()));
    }

private:
    static SOCKET Sock(SocketHandle socket) { return static_cast<SOCKET>(socket); }

    std::once_flag m_started;
    int m_startError = 0;
};

CWinsockUdpSocketApi g_winsockApi;

} // namespace

CUdpSocketApi& SystemUdpSocketApi() {
    return g_winsockApi;
}

} // namespace tarvel
