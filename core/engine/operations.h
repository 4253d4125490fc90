#pragma once
// The updater's operations as both front ends run them: the request values of each operation,
// the defaults of the links, the system's log texts, and how an answer reads.

#include "core/protocol/device_protocol.h"

#include <cstdint>
#include <string>

namespace tarvel {

// The arguments of SendCommand for one operation: attempts counts every transmission, the first
// included; intervalMs is the time between transmissions.
struct RequestValues {
    uint8_t cmd;
    uint16_t attempts;
    uint16_t intervalMs;
};

constexpr RequestValues REQUEST_CONNECT = {CMD_GET_VERSION, 30, 200}; // once the link is open
constexpr RequestValues REQUEST_VERSION = {CMD_GET_VERSION, 50, 200}; // "Bootloader Ver"
constexpr RequestValues REQUEST_ERASE = {CMD_ERASE, 3, 5000};
constexpr RequestValues REQUEST_PROGRAM = {CMD_PROGRAM, 3, 5000};      // "Program" alone
constexpr RequestValues REQUEST_CHAIN_PROGRAM = {CMD_PROGRAM, 3, 500}; // after the chain's erase
constexpr RequestValues REQUEST_VERIFY = {CMD_VERIFY, 3, 5000};
constexpr RequestValues REQUEST_RUN_APP = {CMD_RUN_APP, 1, 10};

// A station looks for a board in a slot at this pace, never faster: over UDP and serial with
// one version request a look (REQUEST_PROBE), over USB by enumeration.
constexpr int STATION_LOOK_MS = 250;
constexpr RequestValues REQUEST_PROBE = {CMD_GET_VERSION, 1, STATION_LOOK_MS};
// A station asks the board it flashed for the CRC of the firmware's range, to tell whether
// another board took its place: one request, its answer awaited this long.
constexpr RequestValues REQUEST_CRC_LOOK = {CMD_VERIFY, 1, 5000};
// A board that a serial or UDP slot has not heard for this long is taken for removed.
constexpr int BOARD_GONE_MS = 2000;

// Link defaults.
constexpr const char* DEFAULT_UDP_ADDRESS = "192.168.1.11";
constexpr uint16_t DEFAULT_UDP_PORT = 6234;
constexpr const char* DEFAULT_VID_TEXT = "0x4D8";
constexpr const char* DEFAULT_PID_TEXT = "0x03C";
constexpr uint32_t DEFAULT_VENDOR_ID = 0x4D8; // when the VID text holds no hexadecimal number
constexpr uint32_t DEFAULT_PRODUCT_ID = 0x3C;
constexpr int32_t DEFAULT_COM_PORT_INDEX = 0; // COM1
constexpr int32_t DEFAULT_BAUD_INDEX = 4;     // 115200

// The log texts.
constexpr const char* TEXT_PLEASE_RESET = "Please reset device and invoke bootloader";
constexpr const char* TEXT_CONNECTED = "Tarvel connected";
constexpr const char* TEXT_DISCONNECTED = "Device disconnected";
constexpr const char* TEXT_HEX_LOADED = "Hex file loaded successfully";
constexpr const char* TEXT_HEX_LOAD_FAILED = "Hex file loading failed";
constexpr const char* TEXT_FLASH_ERASED = "Flash Erased";
constexpr const char* TEXT_PROGRAMMING_COMPLETED = "Programming completed";
constexpr const char* TEXT_VERIFY_OK = "Verification successfull";
constexpr const char* TEXT_VERIFY_FAILED = "Verification failed";
constexpr const char* TEXT_NO_RESPONSE = "No Response from the device. Operation failed";
constexpr const char* TEXT_RUN_APP = "\nCommand issued to run application";
// A programming run resent a frame that moves the device's address base after data (see
// CLoaderLink::BaseShiftingResends): the device may hold stray data outside the verified range.
constexpr const char* TEXT_STRAY_DATA = "Resent program data may lie outside the verified range";

// "M.N" from a version answer (WM_LINK_RESPONSE data); each byte reads as a signed 8-bit
// number.
std::string VersionText(intptr_t answer);
// "Bootloader Firmware Version: M.N", the log line of a version answer.
std::string VersionLine(intptr_t answer);
// The device's CRC in a verify answer, low byte first.
uint16_t DeviceCrc(intptr_t answer);
// The verify answer matches the image: the flash holds the file.
inline bool VerifyMatches(intptr_t answer, uint16_t imageCrc) {
    return DeviceCrc(answer) == imageCrc;
}

} // namespace tarvel
