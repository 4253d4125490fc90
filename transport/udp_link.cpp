#include "transport/udp_link.h"

#include "platform/message_box.h"

#include <cstring>

int CUdpLink::Open(uint16_t port, uint32_t address) {
    m_socket = m_api->Socket();
    if (m_socket == INVALID_SOCKET) {
        ShowMessageBox("Socket creation failed!", "Socket Error", MB_ICONERROR);
        return 0;
    }
    if (!m_api->SetReceiveTimeout(m_socket, UDP_RECEIVE_TIMEOUT_MS)) {
        ShowMessageBox("Failed to set the receive time out!", nullptr, MB_ICONERROR);
        m_api->CloseSocket(m_socket);
        m_socket = INVALID_SOCKET;
        return 0;
    }
    std::memset(&m_peer, 0, sizeof m_peer);
    m_peer.sin_family = AF_INET;
    m_peer.sin_port = htons(port);
    m_peer.sin_addr.s_addr = address;
    return 1;
}

void CUdpLink::Close() {
    if (m_socket == INVALID_SOCKET)
        return;
    m_api->CloseSocket(m_socket);
    m_socket = INVALID_SOCKET;
}

long CUdpLink::Write(const uint8_t* data, uint16_t length) {
    if (m_socket == INVALID_SOCKET)
        return SOCKET_ERROR;
    return m_api->SendTo(m_socket, data, length, m_peer);
}

uint16_t CUdpLink::Read(uint8_t* buffer, uint16_t size) {
    if (m_socket == INVALID_SOCKET)
        return 0;
    // Datagrams from another address, and oversized ones, are discarded. Those already queued
    // behind a discarded one are looked at in the same call without waiting again, so that a
    // flood of them cannot bury the device's answers (at most UDP_DISCARDS_PER_READ a call).
    for (int taken = 0; taken <= UDP_DISCARDS_PER_READ; ++taken) {
        sockaddr_in from{};
        long got = m_api->ReceiveFrom(m_socket, buffer, size, from, taken == 0);
        if (got == SOCKET_ERROR || got < 0)
            return 0;
        if (got > size || from.sin_addr.s_addr != m_peer.sin_addr.s_addr) {
            if (m_trace)
                m_trace->Discarded(from, got);
            continue;
        }
        return static_cast<uint16_t>(got);
    }
    return 0;
}
