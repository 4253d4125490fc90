#include "cli/options.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

struct CommandName {
    const char* name;
    CliCommand command;
};

constexpr CommandName COMMANDS[] = {
    {"info", CliCommand::Info},     {"version", CliCommand::Version},
    {"erase", CliCommand::Erase},   {"program", CliCommand::Program},
    {"verify", CliCommand::Verify}, {"flash", CliCommand::Flash},
    {"run", CliCommand::Run},
};

} // namespace

const char* UsageText() {
    return "Usage: tarvel-flash [OPTIONS] COMMAND [FILE]\n"
           "\n"
           "Flashes Intel HEX firmware through the device's resident bootloader.\n"
           "\n"
           "Commands:\n"
           "  info FILE      print the flash image's start, length and CRC-16 (no device needed)\n"
           "  version        connect and print the bootloader's version\n"
           "  erase          connect and erase the application flash\n"
           "  program FILE   connect and program the file's records\n"
           "  verify FILE    connect and compare the device's CRC of the image range with the "
           "file's\n"
           "  flash FILE     connect, then erase, program and verify\n"
           "  run            connect and start the application\n"
           "\n"
           "Options (before or after the command):\n"
           "  --udp ADDR[:PORT]  the bootloader over UDP: its IPv4 address (or localhost) and port\n"
           "                     (the default link, 192.168.1.11:6234)\n"
           "  --serial PORT      the bootloader on a serial port: COM1..COM25 (COM1 is "
           "/dev/ttyS0)\n"
           "                     or a device path such as /dev/ttyUSB0\n"
           "  --baud N           serial rate: 9600, 19200, 38400, 57600 or 115200 (default)\n"
           "  --usb [VID:PID]    the bootloader as a USB HID device (default 04D8:003C)\n"
           "  -q, --quiet        no progress display\n"
           "      --write-image OUT  (info) also write the flash window 0x9D000000..0x9D4FFFFF\n"
           "                     as the file fills it (5 MiB, 0xFF where no data) to OUT\n"
           "  -h, --help         this text\n"
           "      --version      the program's version\n"
           "\n"
           "Every device command first connects: the version request is sent up to 30 times,\n"
           "200 ms apart. Erase and verify wait 3 x 5000 ms, program alone 3 x 5000 ms, program\n"
           "within flash 3 x 500 ms per batch of records.\n"
           "\n"
           "Exit status: 0 success; 1 the device did not answer or verification failed;\n"
           "2 usage, file or link errors.\n";
}

bool CommandNeedsFile(CliCommand command) {
    return command == CliCommand::Info || command == CliCommand::Program ||
           command == CliCommand::Verify || command == CliCommand::Flash;
}

bool ParseUdpTarget(const std::string& text, uint32_t& address, uint16_t& port) {
    std::string host = text;
    uint16_t parsedPort = DEFAULT_UDP_PORT;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string portText = text.substr(colon + 1);
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long value = std::strtoul(portText.c_str(), nullptr, 10);
        if (value < 1 || value > 65535)
            return false;
        parsedPort = static_cast<uint16_t>(value);
    }
    in_addr parsed{};
    // A dotted IPv4 address, or "localhost"; names are not looked up.
    if (host == "localhost")
        host = "127.0.0.1";
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
        return false;
    address = parsed.s_addr;
    port = parsedPort;
    return true;
}

bool ParseSerialPort(const std::string& text, int32_t& index, std::string& path) {
    if (!text.empty() && text[0] == '/') {
        path = text;
        index = 0;
        return true;
    }
    if (text.size() < 4 || strncasecmp(text.c_str(), "COM", 3) != 0 ||
        text.find_first_not_of("0123456789", 3) != std::string::npos || text.size() > 5)
        return false;
    int number = std::atoi(text.c_str() + 3);
    if (number < 1 || number > 25)
        return false;
    index = number - 1;
    path.clear();
    return true;
}

bool ParseBaudRate(const std::string& text, int32_t& index) {
    const char* const RATES[] = {"9600", "19200", "38400", "57600", "115200"};
    for (int32_t k = 0; k < 5; ++k)
        if (text == RATES[k]) {
            index = k;
            return true;
        }
    return false;
}

bool ParseUsbIds(const std::string& text, uint32_t& vendorId, uint32_t& productId) {
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    auto parse = [](std::string part, uint32_t& value) {
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
            part = part.substr(2);
        if (part.empty() || part.size() > 4 ||
            part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        value = static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 16));
        return true;
    };
    return parse(text.substr(0, colon), vendorId) && parse(text.substr(colon + 1), productId);
}

bool ParseOptions(int argc, char** argv, CliOptions& options, std::string& error) {
    bool haveCommand = false;
    bool haveFile = false;
    ParseUdpTarget(options.udpText, options.udpAddress, options.udpPort);
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.showVersion = true;
            continue;
        }
        if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (arg == "--udp" || arg.rfind("--udp=", 0) == 0) {
            std::string value;
            if (arg == "--udp") {
                if (k + 1 >= argc) {
                    error = "--udp needs an address, as in --udp 127.0.0.1:6234";
                    return false;
                }
                value = argv[++k];
            } else {
                value = arg.substr(6);
            }
            if (!ParseUdpTarget(value, options.udpAddress, options.udpPort)) {
                error = "bad UDP address '" + value + "': expected A.B.C.D[:PORT] or localhost[:PORT]";
                return false;
            }
            options.udpText = value;
            options.linkType = LINK_UDP;
            continue;
        }
        if (arg == "--serial" || arg == "--baud") {
            if (k + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            std::string value = argv[++k];
            if (arg == "--serial") {
                if (!ParseSerialPort(value, options.comPortIndex, options.serialPath)) {
                    error =
                        "bad serial port '" + value + "': expected COM1..COM25 or a device path";
                    return false;
                }
                options.linkType = LINK_SERIAL;
            } else if (!ParseBaudRate(value, options.baudIndex)) {
                error = "bad baud rate '" + value + "': 9600, 19200, 38400, 57600 or 115200";
                return false;
            }
            continue;
        }
        if (arg == "--usb") {
            options.linkType = LINK_USB;
            if (k + 1 < argc && std::string(argv[k + 1]).find(':') != std::string::npos) {
                std::string value = argv[++k];
                if (!ParseUsbIds(value, options.vendorId, options.productId)) {
                    error = "bad USB ids '" + value + "': expected VID:PID in hexadecimal";
                    return false;
                }
            }
            continue;
        }
        if (arg == "--write-image") {
            if (k + 1 >= argc) {
                error = "--write-image needs a FILE";
                return false;
            }
            options.imageOut = argv[++k];
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (!haveCommand) {
            for (const auto& entry : COMMANDS)
                if (arg == entry.name) {
                    options.command = entry.command;
                    haveCommand = true;
                }
            if (!haveCommand) {
                error = "unknown command '" + arg + "'";
                return false;
            }
            continue;
        }
        if (CommandNeedsFile(options.command) && !haveFile) {
            options.file = arg;
            haveFile = true;
            continue;
        }
        error = "unexpected argument '" + arg + "'";
        return false;
    }
    if (options.help || options.showVersion)
        return true;
    if (!haveCommand) {
        error = "no command given";
        return false;
    }
    if (CommandNeedsFile(options.command) && !haveFile) {
        error = "this command needs a hex FILE";
        return false;
    }
    return true;
}
