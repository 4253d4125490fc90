/*
 * Adapts three link classes, whose Open calls differ, to the one CTransport interface. Each
 * adapter holds a reference to its link and the settings it was made with; Open hands over those
 * settings and the other calls forward to the link. Open state and the last error therefore live
 * in the link, not in the adapter.
 */
#include "core/transport/hid_link.h"
#include "core/transport/ipv4.h"
#include "core/transport/serial_link.h"
#include "core/transport/transport.h"
#include "core/transport/udp_link.h"

#include <cstdio>

namespace tarvel {

namespace {

class CUdpTransport final : public CTransport {
public:
    CUdpTransport(CUdpLink& link, uint16_t port, uint32_t address)
        : m_link(link), m_port(port), m_address(address) {}
    // Only a result of 1 counts as open. The listener is ignored, so nobody is told of arrivals
    // over UDP.
    bool Open(CDeviceListener*) override { return m_link.Open(m_port, m_address) == 1; }
    bool IsOpen() const override { return m_link.IsOpen(); }
    void Close() override { m_link.Close(); }
    long Write(const uint8_t* data, uint16_t length) override { return m_link.Write(data, length); }
    uint16_t Read(uint8_t* buffer, uint16_t size) override { return m_link.Read(buffer, size); }
    std::string Describe() const override {
        char dotted[16], text[40];
        std::snprintf(text, sizeof text, "udp:%s:%u", FormatDottedQuad(m_address, dotted), m_port);
        return text;
    }
    const LinkOpenError& OpenError() const override { return m_link.OpenError(); }

private:
    CUdpLink& m_link;
    uint16_t m_port;
    uint32_t m_address;
};

class CSerialTransport final : public CTransport {
public:
    CSerialTransport(CSerialLink& link, int32_t portIndex, int32_t baudIndex)
        : m_link(link), m_portIndex(portIndex), m_baudIndex(baudIndex) {}
    bool Open(CDeviceListener*) override {
        // The serial link's Open returns nothing, so success is read back from IsOpen. It closes
        // an open port first, so a failed reopen also gives false.
        m_link.Open(m_portIndex, m_baudIndex);
        return m_link.IsOpen();
    }
    bool IsOpen() const override { return m_link.IsOpen(); }
    void Close() override { m_link.Close(); }
    long Write(const uint8_t* data, uint16_t length) override { return m_link.Write(data, length); }
    uint16_t Read(uint8_t* buffer, uint16_t size) override { return m_link.Read(buffer, size); }
    std::string Describe() const override {
        // Same precedence as CSerialLink::Open: a device path wins over the table. It is read from
        // the link at each call, so a later SetDevicePath changes the description too.
        const std::string& path = m_link.DevicePath();
        return "serial:" + (path.empty() ? std::string(m_link.PortName(m_portIndex)) : path);
    }
    const LinkOpenError& OpenError() const override { return m_link.OpenError(); }

private:
    CSerialLink& m_link;
    int32_t m_portIndex;
    int32_t m_baudIndex;
};

class CHidTransport final : public CTransport {
public:
    CHidTransport(CHidLink& link, uint32_t vendorId, uint32_t productId)
        : m_link(link), m_vendorId(vendorId), m_productId(productId) {}
    bool Open(CDeviceListener* devices) override {
        return m_link.Open(m_vendorId, m_productId, devices) == 1;
    }
    bool IsOpen() const override { return m_link.IsOpen(); }
    void Close() override { m_link.Close(); }
    long Write(const uint8_t* data, uint16_t length) override {
        return m_link.Write(data, static_cast<int32_t>(length));
    }
    uint16_t Read(uint8_t* buffer, uint16_t size) override { return m_link.Read(buffer, size); }
    std::string Describe() const override {
        char text[24];
        // The masks hold each id to four hex digits, so the text is 13 characters: 0x04D8 and
        // 0x003C give usb:04D8:003C. Open passes the ids unmasked.
        std::snprintf(text, sizeof text, "usb:%04X:%04X", m_vendorId & 0xFFFF,
                      m_productId & 0xFFFF);
        return text;
    }
    const LinkOpenError& OpenError() const override { return m_link.OpenError(); }

private:
    CHidLink& m_link;
    uint32_t m_vendorId;
    uint32_t m_productId;
};

} // namespace

// Nothing is opened here; the link stays untouched until Open is called on the result.
std::unique_ptr<CTransport> MakeUdpTransport(CUdpLink& link, uint16_t port, uint32_t address) {
    return std::make_unique<CUdpTransport>(link, port, address);
}

std::unique_ptr<CTransport> MakeSerialTransport(CSerialLink& link, int32_t portIndex,
                                                int32_t baudIndex) {
    return std::make_unique<CSerialTransport>(link, portIndex, baudIndex);
}

std::unique_ptr<CTransport> MakeHidTransport(CHidLink& link, uint32_t vendorId,
                                             uint32_t productId) {
    return std::make_unique<CHidTransport>(link, vendorId, productId);
}

} // namespace tarvel
