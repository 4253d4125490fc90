#pragma once
// IPv4 endpoints as the links and their callers pass them, with no system socket header: the
// same on every system.

#include <cstdint>

namespace tarvel {

struct Ipv4Endpoint {
    uint32_t address = 0; // network byte order: the first octet in the lowest-addressed byte
    uint16_t port = 0;    // host byte order
    bool operator==(const Ipv4Endpoint&) const = default;
};

// A socket as the system hands it out (a descriptor, or a Winsock SOCKET), or NO_SOCKET.
using SocketHandle = intptr_t;
constexpr SocketHandle NO_SOCKET = -1;
// What a socket call returns when it fails.
constexpr long SOCKET_FAILED = -1;

// "A.B.C.D": four decimal numbers 0..255 without leading zeros, as inet_pton takes them.
// address in network byte order. False for anything else.
bool ParseDottedQuad(const char* text, uint32_t& address);
// address (network byte order) as "A.B.C.D" into out, which holds 16 bytes; returns out.
const char* FormatDottedQuad(uint32_t address, char* out);
// The four octets of a network-order address, first octet first.
void Ipv4Octets(uint32_t address, uint8_t octets[4]);
// A network-order address from its four octets.
uint32_t Ipv4FromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

} // namespace tarvel
