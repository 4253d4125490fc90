#include "core/transport/udp_link.h"

namespace tarvel {

int CUdpLink::Open(uint16_t port, uint32_t address) {
    m_openError = {};
    m_socket = m_api->Socket();
    if (m_socket == NO_SOCKET) {
        m_openError = {OpenFailure::Other, "",  m_api->LastErrorText(), "Socket creation failed!",
                       "Socket Error",     true};
        return 0;
    }
    if (!m_api->SetReceiveTimeout(m_socket, UDP_RECEIVE_TIMEOUT_MS)) {
        m_openError = {OpenFailure::Other,
                       "",
                       m_api->LastErrorText(),
                       "Failed to set the receive time out!",
                       "",
                       true};
        m_api->CloseSocket(m_socket);
        m_socket = NO_SOCKET;
        return 0;
    }
    m_peer = {address, port};
    return 1;
}

void CUdpLink::Close() {
    if (m_socket == NO_SOCKET)
        return;
    m_api->CloseSocket(m_socket);
    m_socket = NO_SOCKET;
}

long CUdpLink::Write(const uint8_t* data, uint16_t length) {
    if (m_socket == NO_SOCKET)
        return SOCKET_FAILED;
    return m_api->SendTo(m_socket, data, length, m_peer);
}

uint16_t CUdpLink::Read(uint8_t* buffer, uint16_t size) {
    if (m_socket == NO_SOCKET)
        return 0;
    // Datagrams from another address, and oversized ones, are discarded. Those already queued
    // behind a discarded one are looked at in the same call without waiting again, so that a
    // flood of them cannot bury the device's answers (at most UDP_DISCARDS_PER_READ a call).
    for (int taken = 0; taken <= UDP_DISCARDS_PER_READ; ++taken) {
        Ipv4Endpoint from{};
        long got = m_api->ReceiveFrom(m_socket, buffer, size, from, taken == 0);
        if (got == SOCKET_FAILED || got < 0)
            return 0;
        if (got > size || from.address != m_peer.address) {
            if (m_trace)
                m_trace->Discarded(from, got);
            continue;
        }
        return static_cast<uint16_t>(got);
    }
    return 0;
}

} // namespace tarvel
