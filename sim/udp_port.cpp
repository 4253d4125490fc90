// The simulated device on a UDP socket: answers go to whoever sent the request.

#include "sim/sim_port.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvel {

namespace {

// Owns the socket and closes it on destruction. The receive buffer is a member, so the bytes given
// to the handler last until the next Receive overwrites them.
class CUdpPort final : public CSimPort {
public:
    explicit CUdpPort(int socket) : m_socket(socket) {}
    ~CUdpPort() override { ::close(m_socket); }

    void Receive(int timeoutMs, CSimRequestHandler& handler) override {
        pollfd pfd{m_socket, POLLIN, 0};
        // A time-out, a poll error and an event without POLLIN all return with nothing handled.
        if (::poll(&pfd, 1, timeoutMs) <= 0 || !(pfd.revents & POLLIN))
            return;
        SimPeer from;
        socklen_t fromLength = sizeof from.udp;
        ssize_t got = ::recvfrom(m_socket, m_datagram, sizeof m_datagram, 0,
                                 reinterpret_cast<sockaddr*>(&from.udp), &fromLength);
        // Errors (-1) and empty datagrams (0) stop here; a datagram over 2048 bytes arrives cut to
        // the buffer.
        if (got > 0)
            handler.Request(from, m_datagram, static_cast<size_t>(got));
    }

    void Send(const SimPeer& to, const std::vector<uint8_t>& bytes) override {
        ::sendto(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to.udp), sizeof to.udp);
    }

private:
    int m_socket;
    uint8_t m_datagram[2048];
};

} // namespace

std::unique_ptr<CSimPort> OpenUdpPort(const std::string& address, uint16_t port, uint16_t& bound,
                                      std::string& error) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        error = "bad address '" + address + "'";
        return nullptr;
    }
    if ((ntohl(local.sin_addr.s_addr) >> 24) != 127) {
        error = "the simulator listens on loopback addresses (127.0.0.0/8) only";
        return nullptr;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // The message is built before close, which could change errno.
        error = "cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(s);
        return nullptr;
    }
    // With port 0 the kernel picks the port in bind, so the number is read back for the caller.
    socklen_t length = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
    bound = ntohs(local.sin_port);
    return std::make_unique<CUdpPort>(s);
}

} // namespace tarvel
