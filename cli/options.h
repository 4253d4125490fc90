#pragma once
// Command-line options of tarvel-flash. Options may stand before or after the command.

#include "transport/link_type.h"

#include <cstdint>
#include <string>

enum class CliCommand { None, Info, Version, Erase, Program, Verify, Flash, Run };

constexpr const char* DEFAULT_UDP_ADDRESS = "192.168.1.11";
constexpr uint16_t DEFAULT_UDP_PORT = 6234;

struct CliOptions {
    CliCommand command = CliCommand::None;
    std::string file;
    std::string udpText = std::string(DEFAULT_UDP_ADDRESS) + ":6234";
    uint32_t udpAddress = 0; // network byte order
    uint16_t udpPort = DEFAULT_UDP_PORT;
    LinkType linkType = LINK_UDP;
    int32_t comPortIndex = 0; // COM1
    std::string serialPath;   // a device path given in place of a COM name
    int32_t baudIndex = 4;    // 115200
    uint32_t vendorId = 0x4D8;
    uint32_t productId = 0x3C;
    std::string imageOut; // info: write the 5 MiB flash window image here
    bool quiet = false;
    bool help = false;
    bool showVersion = false;
};

// Parses argv. False with a one-line reason in error when the command line is unusable.
bool ParseOptions(int argc, char** argv, CliOptions& options, std::string& error);

// Parses "A.B.C.D" or "A.B.C.D:PORT" (port 1..65535). address in network byte order.
bool ParseUdpTarget(const std::string& text, uint32_t& address, uint16_t& port);
// "COM1".."COM25" (index 0..24) or a device path beginning with '/'.
bool ParseSerialPort(const std::string& text, int32_t& index, std::string& path);
// One of 9600, 19200, 38400, 57600, 115200 (index 0..4).
bool ParseBaudRate(const std::string& text, int32_t& index);
// "VID:PID" in hexadecimal, each with or without 0x.
bool ParseUsbIds(const std::string& text, uint32_t& vendorId, uint32_t& productId);

bool CommandNeedsFile(CliCommand command);
const char* UsageText();
