#pragma once
// CSerialLink: bootloader frames as raw bytes over a serial port, 8 data bits, no parity, one
// stop bit, at one of five rates.
//
// Ports are chosen by index into a table of 25 names, COM1 to COM25, each standing for this
// platform's device (COM1 is /dev/ttyS0; the system's calls are in serial_port.h); a device path
// given with SetDevicePath replaces the table (the command line's --serial /dev/ttyUSB0). The port
// is opened exclusively. A read returns what arrived within 5 ms, or as soon as the buffer is full;
// a write of n bytes gives up after 500 + n ms.
//
// Thread safety: Open and Close run while no other thread uses the link; Write and Read run on
// one thread (the engine's worker), one after the other.

#include "core/transport/serial_port.h"

#include <cstdint>
#include <string>

namespace tarvel {

constexpr int SERIAL_PORT_COUNT = 25;
constexpr int SERIAL_NAME_SIZE = 20;
constexpr int SERIAL_BAUD_COUNT = 5;
// The rates a serial link runs at, by baud index; the window's list, the command line's --baud
// and the simulator take the same.
constexpr uint32_t SERIAL_BAUD_RATES[SERIAL_BAUD_COUNT] = {9600, 19200, 38400, 57600, 115200};
constexpr uint32_t SERIAL_READ_TIMEOUT_MS = 5;
constexpr uint32_t SERIAL_WRITE_TIMEOUT_MS = 500; // plus SERIAL_WRITE_MS_PER_BYTE a byte
constexpr uint32_t SERIAL_WRITE_MS_PER_BYTE = 1;

class CSerialLink {
public:
    CSerialLink();
    CSerialLink(const CSerialLink&) = delete;
    CSerialLink& operator=(const CSerialLink&) = delete;
    ~CSerialLink() { Close(); }

    // A device path that Open uses instead of the table's entry; empty restores the table.
    void SetDevicePath(const std::string& path) { m_devicePath = path; }
    const std::string& DevicePath() const { return m_devicePath; }

    // Opens the port (closing an open one first). A failure leaves the link closed, with the
    // link's report "Not able to open com port!" or "Error in setting the COM port!" in
    // OpenError().
    void Open(int32_t portIndex, int32_t baudIndex);
    bool IsOpen() const { return m_port != NO_SERIAL_PORT; }
    // Why the last Open failed (kind None when it opened).
    const LinkOpenError& OpenError() const { return m_openError; }
    void Close();
    // Nonzero when the whole block was written in time, 0 otherwise.
    long Write(const uint8_t* data, uint16_t length);
    // Bytes placed in buffer, 0..size.
    uint16_t Read(uint8_t* buffer, uint16_t size);

    // The device the table names for an index ("" outside 0..24), and the rate for an index.
    const char* PortName(int32_t portIndex) const;
    uint32_t BaudRate(int32_t baudIndex) const;

private:
    char m_portNames[SERIAL_PORT_COUNT][SERIAL_NAME_SIZE];
    uint32_t m_baudRates[SERIAL_BAUD_COUNT];
    SerialHandle m_port = NO_SERIAL_PORT;
    uint32_t m_bytesRead = 0;
    LinkOpenError m_openError;
    std::string m_devicePath;
};

} // namespace tarvel
