#pragma once
// Command-line options of tarvel-flash. Options may stand before or after the command.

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
    std::string imageOut; // info: write the 5 MiB flash window image here
    bool quiet = false;
    bool help = false;
    bool showVersion = false;
};

// Parses argv. False with a one-line reason in error when the command line is unusable.
bool ParseOptions(int argc, char** argv, CliOptions& options, std::string& error);

// Parses "A.B.C.D" or "A.B.C.D:PORT" (port 1..65535). address in network byte order.
bool ParseUdpTarget(const std::string& text, uint32_t& address, uint16_t& port);

bool CommandNeedsFile(CliCommand command);
const char* UsageText();
