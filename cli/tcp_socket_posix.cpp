// The station page's TCP sockets on POSIX sockets.

#include "cli/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvel {

namespace {

int Fd(TcpHandle socket) {
    return static_cast<int>(socket);
}

// Waits for events on the socket within ms; false on a time-out.
bool WaitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int got;
    do {
        got = ::poll(&p, 1, ms < 0 ? 0 : ms);
    } while (got < 0 && errno == EINTR);
    return got > 0;
}

} // namespace

TcpHandle TcpListen(const std::string& address, int port, int& bound, std::string& error) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        error = "not an IPv4 address";
        return NO_TCP;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        error = std::strerror(errno);
        return NO_TCP;
    }
    int on = 1; // a port left in TIME_WAIT by the last run is taken again
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof where;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return NO_TCP;
    }
    bound = ntohs(where.sin_port);
    return fd;
}

TcpHandle TcpAccept(TcpHandle listener, int ms, std::string& peer) {
    if (!WaitFor(Fd(listener), POLLIN, ms))
        return NO_TCP;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = ::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&from), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return NO_TCP;
    char dotted[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    peer = dotted;
    return fd;
}

long TcpReceive(TcpHandle socket, char* buffer, size_t size, int ms) {
    if (!WaitFor(Fd(socket), POLLIN, ms))
        return TCP_NOTHING_YET;
    ssize_t got;
    do {
        got = ::recv(Fd(socket), buffer, size, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? TCP_NOTHING_YET : 0;
    return static_cast<long>(got);
}

long TcpSend(TcpHandle socket, const char* data, size_t size, int ms) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    size_t sent = 0;
    while (sent < size) {
        ssize_t put = ::send(Fd(socket), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            sent += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || !WaitFor(Fd(socket), POLLOUT, static_cast<int>(left)))
            break;
    }
    return static_cast<long>(sent);
}

void TcpShutdown(TcpHandle socket) {
    ::shutdown(Fd(socket), SHUT_RDWR);
}

void TcpClose(TcpHandle socket) {
    ::close(Fd(socket));
}

} // namespace tarvel
