#pragma once
// CUdpLink: bootloader frames as UDP datagrams to one IPv4 address and port.
//
// The socket is neither bound nor connected; the system picks its local port at the first send.
// Write sends one datagram per call; Read takes at most one datagram and waits at most 10 ms.
// Only datagrams from the peer's address are delivered.
//
// Thread safety: Open and Close run while no other thread uses the link; Write and Read run on
// one thread (the engine's worker), one after the other.

#include "core/transport/link_trace.h"
#include "core/transport/open_error.h"
#include "core/transport/udp_socket_api.h"

#include <cstdint>

namespace tarvel {

constexpr uint32_t UDP_RECEIVE_TIMEOUT_MS = 10;
constexpr int UDP_DISCARDS_PER_READ = 64;

class CUdpLink {
public:
    CUdpLink() = default;
    CUdpLink(const CUdpLink&) = delete;
    CUdpLink& operator=(const CUdpLink&) = delete;
    ~CUdpLink() { Close(); }

    // Replaces the socket layer; only while the link is closed.
    void SetSocketApi(CUdpSocketApi* api) { m_api = api ? api : &SystemUdpSocketApi(); }

    // port in host byte order; address in network byte order (first octet in the lowest byte),
    // stored unchanged. 1 when the socket is ready; 0 with why in OpenError().
    int Open(uint16_t port, uint32_t address);
    bool IsOpen() const { return m_socket != NO_SOCKET; }
    // Why the last Open failed (kind None when it opened).
    const LinkOpenError& OpenError() const { return m_openError; }
    void Close();
    // Bytes sent, or SOCKET_FAILED.
    long Write(const uint8_t* data, uint16_t length);
    // Bytes of one datagram from the peer's address, 0..size; 0 on time-out, error, a datagram
    // longer than size, or one from another address.
    uint16_t Read(uint8_t* buffer, uint16_t size);

    const Ipv4Endpoint& Peer() const { return m_peer; }
    // Told of every datagram discarded (nullptr: none); only while no read runs.
    void SetTrace(CLinkTrace* trace) { m_trace = trace; }

private:
    CLinkTrace* m_trace = nullptr;
    CUdpSocketApi* m_api = &SystemUdpSocketApi();
    SocketHandle m_socket = NO_SOCKET;
    Ipv4Endpoint m_peer{};
    LinkOpenError m_openError;
};

} // namespace tarvel
