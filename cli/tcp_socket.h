#pragma once
// The TCP sockets of the station's page, one backend file per system (tcp_socket_posix.cpp,
// tcp_socket_win32.cpp). Every wait is bounded by the caller's milliseconds; accepted sockets
// never block a thread past them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvel {

using TcpHandle = intptr_t;
constexpr TcpHandle NO_TCP = -1;

// Listens on an IPv4 address of this computer (dotted; 0.0.0.0 for all) and port (0: one the
// system picks, told in bound). NO_TCP with the system's reason in error.
TcpHandle TcpListen(const std::string& address, int port, int& bound, std::string& error);
// A connection that came within ms, with its peer's address (dotted) in peer; NO_TCP when none
// came (or the listener failed).
TcpHandle TcpAccept(TcpHandle listener, int ms, std::string& peer);

// What TcpReceive gives when nothing came within its time.
constexpr long TCP_NOTHING_YET = -1;
// Bytes that came within ms: how many (> 0), 0 when the peer closed or the socket failed, or
// TCP_NOTHING_YET.
long TcpReceive(TcpHandle socket, char* buffer, size_t size, int ms);
// Sends as much of data as the peer takes within ms: how many bytes (size once all went), or
// -1 when the socket failed.
long TcpSend(TcpHandle socket, const char* data, size_t size, int ms);
// Ends both directions at once: the peer sees the connection closed, and a thread waiting on
// the socket sees it too.
void TcpShutdown(TcpHandle socket);
void TcpClose(TcpHandle socket);

} // namespace tarvel
