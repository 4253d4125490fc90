#pragma once
// CTransport: one link to one device, as the engine uses it: open with the settings it was
// made with, read, write, close, and say what it talks to. Failures are values (OpenError,
// with the link's own report that a window shows in a message box); a transport shows nothing.
//
// Thread safety: Open and Close run while no other thread uses the transport; Write and Read on
// one thread (the engine's worker), one after the other. Each read and write is bounded.

#include "core/transport/device_listener.h"
#include "core/transport/open_error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarvel {

class CUdpLink;
class CSerialLink;
class CHidLink;

class CTransport {
public:
    virtual ~CTransport() = default;
    // Opens the link; false with why in OpenError(). devices: told of devices arriving and
    // leaving while it is open (USB); nullptr: nobody.
    virtual bool Open(CDeviceListener* devices) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Nonzero when the block went out (bytes sent, for UDP); 0 or negative when not.
    virtual long Write(const uint8_t* data, uint16_t length) = 0;
    // Bytes received into buffer, 0..size; 0 when nothing came within the link's read time.
    virtual uint16_t Read(uint8_t* buffer, uint16_t size) = 0;
    // What the transport talks to: udp:127.0.0.1:6234, serial:/dev/ttyUSB0, usb:04D8:003C.
    virtual std::string Describe() const = 0;
    // Why the last Open failed (kind None when it opened).
    virtual const LinkOpenError& OpenError() const = 0;
};

// The transports over the three links; each uses the link it is given, which outlives it.
// port in host byte order, address in network byte order.
std::unique_ptr<CTransport> MakeUdpTransport(CUdpLink& link, uint16_t port, uint32_t address);
// portIndex: COM1 is 0 (the link's table), unless the link has a device path.
std::unique_ptr<CTransport> MakeSerialTransport(CSerialLink& link, int32_t portIndex,
                                                int32_t baudIndex);
std::unique_ptr<CTransport> MakeHidTransport(CHidLink& link, uint32_t vendorId, uint32_t productId);

} // namespace tarvel
