// The station page's TCP sockets on Winsock.

#include "cli/tcp_socket.h"

#include "core/system/win32_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

namespace tarvel {

namespace {

SOCKET Sock(TcpHandle socket) {
    return static_cast<SOCKET>(socket);
}

// Winsock is started once per process and left running until it ends.
int StartWinsock() {
    static std::once_flag started;
    static int failure = 0;
    std::call_once(started, [] {
        WSADATA data;
        failure = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    return failure;
}

std::string ErrorText(int code) {
    wchar_t text[256] = L"";
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, static_cast<DWORD>(code), 0, text, 256, nullptr);
    while (length > 0 &&
           (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L'.'))
        text[--length] = L'\0';
    return length ? WideToUtf8(text) : "Winsock error " + std::to_string(code);
}

// Waits for events on the socket within ms; false on a time-out.
bool WaitFor(SOCKET socket, short events, int ms) {
    WSAPOLLFD p{};
    p.fd = socket;
    p.events = events;
    return ::WSAPoll(&p, 1, ms < 0 ? 0 : ms) > 0;
}

} // namespace

TcpHandle TcpListen(const std::string& address, int port, int& bound, std::string& error) {
    if (int failed = StartWinsock()) {
        error = ErrorText(failed);
        return NO_TCP;
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<u_short>(port));
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        error = "not an IPv4 address";
        return NO_TCP;
    }
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = ErrorText(::WSAGetLastError());
        return NO_TCP;
    }
    BOOL on = TRUE; // no other program may take the port from under the page
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    int length = sizeof where;
    if (::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(s, 128) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        error = ErrorText(::WSAGetLastError());
        ::closesocket(s);
        return NO_TCP;
    }
    bound = ntohs(where.sin_port);
    return static_cast<TcpHandle>(s);
}

TcpHandle TcpAccept(TcpHandle listener, int ms, std::string& peer) {
    if (!WaitFor(Sock(listener), POLLRDNORM, ms))
        return NO_TCP;
    sockaddr_in from{};
    int length = sizeof from;
    SOCKET s = ::accept(Sock(listener), reinterpret_cast<sockaddr*>(&from), &length);
    if (s == INVALID_SOCKET)
        return NO_TCP;
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    char dotted[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    peer = dotted;
    return static_cast<TcpHandle>(s);
}

long TcpReceive(TcpHandle socket, char* buffer, size_t size, int ms) {
    if (!WaitFor(Sock(socket), POLLRDNORM, ms))
        return TCP_NOTHING_YET;
    int got = ::recv(Sock(socket), buffer, static_cast<int>(size > 65536 ? 65536 : size), 0);
    if (got == SOCKET_ERROR)
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? TCP_NOTHING_YET : 0;
    return got;
}

long TcpSend(TcpHandle socket, const char* data, size_t size, int ms) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    size_t sent = 0;
    while (sent < size) {
        size_t chunk = size - sent > 65536 ? 65536 : size - sent;
        int put = ::send(Sock(socket), data + sent, static_cast<int>(chunk), 0);
        if (put > 0) {
            sent += static_cast<size_t>(put);
            continue;
        }
        if (put == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK)
            return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || !WaitFor(Sock(socket), POLLWRNORM, static_cast<int>(left)))
            break;
    }
    return static_cast<long>(sent);
}

void TcpShutdown(TcpHandle socket) {
    ::shutdown(Sock(socket), SD_BOTH);
}

void TcpClose(TcpHandle socket) {
    ::closesocket(Sock(socket));
}

} // namespace tarvel
