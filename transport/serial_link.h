#pragma once
// CSerialLink: the bootloader over a serial port. Until the termios backend lands, no port
// opens: Open reports "Not able to open com port!" and the link stays closed.

#include <cstdint>

class CSerialLink {
  public:
    CSerialLink() = default;
    CSerialLink(const CSerialLink&) = delete;
    CSerialLink& operator=(const CSerialLink&) = delete;
    ~CSerialLink() { Close(); }

    void Open(int32_t comPortIndex, int32_t baudIndex);
    bool IsOpen() const { return m_open; }
    void Close() { m_open = false; }
    long Write(const uint8_t* data, uint16_t length);
    uint16_t Read(uint8_t* buffer, uint16_t size);

  private:
    bool m_open = false;
};
