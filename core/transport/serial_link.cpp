/*
 * Turns a port index or device path, plus a rate index, into one open serial port and moves blocks
 * of bytes through it. Open stores the handle only after both opening and configuring succeeded,
 * so a handle in m_port means a configured port; Write, Read and Close test it first. An index out
 * of range becomes an empty name or rate 0, which the port calls refuse, so it ends as an ordinary
 * open failure.
 */
#include "core/transport/serial_link.h"

#include <cstring>

namespace tarvel {

namespace {

constexpr const char* TEXT_CANNOT_OPEN = "Not able to open com port!";
constexpr const char* TEXT_CANNOT_SET = "Error in setting the COM port!";

} // namespace

CSerialLink::CSerialLink() {
    std::memcpy(m_baudRates, SERIAL_BAUD_RATES, sizeof m_baudRates);
    std::memset(m_portNames, 0, sizeof m_portNames);
    for (int k = 0; k < SERIAL_PORT_COUNT; ++k)
        SerialPortName(k, m_portNames[k], SERIAL_NAME_SIZE);
}

const char* CSerialLink::PortName(int32_t portIndex) const {
    return portIndex >= 0 && portIndex < SERIAL_PORT_COUNT ? m_portNames[portIndex] : "";
}

uint32_t CSerialLink::BaudRate(int32_t baudIndex) const {
    return baudIndex >= 0 && baudIndex < SERIAL_BAUD_COUNT ? m_baudRates[baudIndex] : 0;
}

void CSerialLink::Open(int32_t portIndex, int32_t baudIndex) {
    Close();
    const char* path = m_devicePath.empty() ? PortName(portIndex) : m_devicePath.c_str();
    // SerialOpen resets m_openError before it tries, so an earlier failure does not outlast a
    // successful open.
    SerialHandle port = SerialOpen(path, m_openError);
    if (port == NO_SERIAL_PORT) {
        m_openError.shown = TEXT_CANNOT_OPEN;
        return;
    }
    if (!SerialConfigure(port, BaudRate(baudIndex))) {
        m_openError.kind = OpenFailure::Settings;
        m_openError.shown = TEXT_CANNOT_SET;
        // The handle is not in m_port yet, so Close would not release it.
        SerialClose(port);
        return;
    }
    m_port = port;
}

void CSerialLink::Close() {
    if (m_port == NO_SERIAL_PORT)
        return;
    SerialClose(m_port);
    m_port = NO_SERIAL_PORT;
}

long CSerialLink::Write(const uint8_t* data, uint16_t length) {
    if (m_port == NO_SERIAL_PORT)
        return 0;
    // The limit grows with the block: 64 bytes get 500 + 64 = 564 ms.
    return SerialWrite(m_port, data, length,
                       SERIAL_WRITE_TIMEOUT_MS + SERIAL_WRITE_MS_PER_BYTE * length)
               ? 1
               : 0;
}

uint16_t CSerialLink::Read(uint8_t* buffer, uint16_t size) {
    m_bytesRead = 0;
    if (m_port == NO_SERIAL_PORT || size == 0)
        return 0;
    m_bytesRead = static_cast<uint32_t>(SerialRead(m_port, buffer, size, SERIAL_READ_TIMEOUT_MS));
    return static_cast<uint16_t>(m_bytesRead);
}

} // namespace tarvel
