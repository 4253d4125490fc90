#pragma once
// The serial port calls CSerialLink makes, one backend file per system
// (serial_port_posix.cpp on termios). All state lives in the handle.
//
// Timeouts are in milliseconds. Every call returns within its bound.

#include "core/transport/open_error.h"

#include <cstddef>
#include <cstdint>

namespace tarvel {

using SerialHandle = intptr_t;
constexpr SerialHandle NO_SERIAL_PORT = -1;

// The device a COM index stands for here (index 0 is COM1): /dev/ttyS0 on POSIX.
void SerialPortName(int index, char* out, size_t size);
// Opens path exclusively for reading and writing, without waiting for modem lines. On failure
// NO_SERIAL_PORT, with error's kind, device and message set.
SerialHandle SerialOpen(const char* path, LinkOpenError& error);
// Raw bytes, 8N1 at baud, no software flow control, RTS on, both directions flushed. False when
// the port refuses.
bool SerialConfigure(SerialHandle port, uint32_t baud);
// Writes all of data within timeoutMs; false when it cannot.
bool SerialWrite(SerialHandle port, const uint8_t* data, size_t length, uint32_t timeoutMs);
// Reads until size bytes came or timeoutMs passed; the bytes read.
size_t SerialRead(SerialHandle port, uint8_t* buffer, size_t size, uint32_t timeoutMs);
void SerialClose(SerialHandle port);
// Whether the port path names, which the caller holds open, is there still (a USB serial
// adapter goes with its board): its device file on POSIX; on Windows, a second open of it is
// refused as taken rather than as missing. True where it cannot be told.
bool SerialPortPresent(const char* path);

} // namespace tarvel
