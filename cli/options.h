#pragma once
// The command line of tarvel-flash: a command, its file, and one or more targets. Options may
// stand before or after the command.

#include "link/operations.h"
#include "transport/link_type.h"
#include "transport/usb_ids.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

constexpr int DEFAULT_FLASH_ROUNDS = 3;
constexpr int MAX_FLASH_ROUNDS = 20;

enum class CliCommand { None, Info, List, Version, Erase, Program, Verify, Flash, Run, Station };

// One device to talk to, written as on the command line: --udp ADDR[:PORT], --serial PORT
// [--baud N] or --usb [VID:PID[:SERIAL] | /dev/hidrawN].
struct CliTarget {
    LinkType linkType = LINK_UDP;
    uint32_t udpAddress = 0; // network byte order
    uint16_t udpPort = DEFAULT_UDP_PORT;
    int32_t comPortIndex = DEFAULT_COM_PORT_INDEX;
    std::string serialPath; // a device path given in place of a COM name
    int32_t baudIndex = DEFAULT_BAUD_INDEX;
    bool baudGiven = false;
    uint32_t vendorId = DEFAULT_VENDOR_ID;
    uint32_t productId = DEFAULT_PRODUCT_ID;
    std::string usbSerial; // --usb VID:PID:SERIAL: the device with this serial number
    std::string usbPath;   // --usb /dev/hidrawN: exactly this device node
    std::string usbPort;   // --usb port=1-1.4: the device with the ids plugged into this port
    std::string origin;    // "FILE:LINE" for a target read from a targets file; "" otherwise

    // The default link: UDP to 192.168.1.11:6234.
    static CliTarget Default();
    // Canonical name: udp:127.0.0.1:5001, serial:/dev/ttyUSB0 (COM1 is serial:/dev/ttyS0),
    // usb:04D8:003C, usb:04D8:003C:SERIAL, usb:/dev/hidraw3, usb:port=1-1.4 (with other ids than
    // the default: usb:1234:5678:port=1-1.4).
    std::string Name() const;
    // The options that name this target on a command line.
    std::vector<std::string> Arguments() const;
};

struct CliOptions {
    CliCommand command = CliCommand::None;
    std::vector<std::string> files; // the firmware files, merged in this order
    std::string file;               // the first of them, as messages name the firmware
    bool baseGiven = false;         // --base ADDR: where a raw binary lies
    uint32_t base = 0;
    // --serial-number ADDR[:WIDTH]: each board's own number, WIDTH bytes little-endian at ADDR,
    // taken from the counter in serialFile (made from serialStart when absent).
    bool serialGiven = false;
    uint32_t serialAddress = 0;
    int serialWidth = 4;
    std::string serialFile;
    bool serialStartGiven = false;
    uint64_t serialStart = 0;
    std::vector<CliTarget> targets; // at least one after parsing a device command
    std::string targetsFile;        // --targets FILE, already read into targets
    int jobs = 0;                   // at most this many targets at once; 0: all
    bool json = false;              // JSON Lines on stdout
    bool quiet = false;
    std::string imageOut;              // info: write the 5 MiB flash window image here
    std::string trace;                 // --trace FILE ("-": stderr): every frame over the link
    bool runAfter = false;             // flash --run: start the application after a verified flash
    int rounds = DEFAULT_FLASH_ROUNDS; // flash: at most this many erase-program-verify rounds
    bool listAll = false;              // list --all: every HID device, whatever its ids
    int boards = 0;                    // station --boards N: stop after N boards; 0: never
    std::vector<std::string> onResult; // station --on-result: the command's words, or none
    bool worker = false; // (hidden) run for a parent tarvel-flash that checked the file already
};

enum class ParseOutcome {
    Run,   // options are complete
    Exit0, // --help or --version was answered on stdout
    Usage, // a misuse; error holds one line
};

// Parses argv. A targets file named by --targets is read and its lines added to the targets.
// A device command without any link option and without --targets gets the default target;
// list and info get none. On a misuse options holds what was parsed so far (its targets too).
ParseOutcome ParseCommandLine(int argc, char** argv, CliOptions& options, std::string& error);

// Reads a targets file: one target a line, written as on the command line (words split and
// quoted as a shell does); blank lines and '#' comments allowed. False with "FILE:LINE: reason"
// in error, or "FILE: no targets in it" for a file without a target; targets then holds the
// good lines read.
bool ReadTargetsFile(const std::string& path, std::vector<CliTarget>& targets, std::string& error);
// The same for the text of a targets file named name.
bool ParseTargetsText(const std::string& text, const std::string& name,
                      std::vector<CliTarget>& targets, std::string& error);

// Splits a line into words as a targets file line is split (blanks separate words; '...' and
// "..." quote; a backslash keeps the next character; '#' starting a word begins a comment).
// False with the reason on an open quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

// Parses "A.B.C.D" or "A.B.C.D:PORT" (port 1..65535), or localhost. address in network byte
// order. Names are not looked up.
bool ParseUdpTarget(const std::string& text, uint32_t& address, uint16_t& port);
// The highest COM port number the command line takes.
constexpr int HIGHEST_COM_PORT = 256;
// "COMn" or "\\.\COMn" in any case, n from 1 to 256 (index n - 1 up to COM25, the link's table;
// past it, path is the system's device name for the port), or a device path beginning with '/'
// (or another "\\.\" name).
bool ParseSerialPort(const std::string& text, int32_t& index, std::string& path);
// One of the serial link's rates, SERIAL_BAUD_RATES (index 0..4).
bool ParseBaudRate(const std::string& text, int32_t& index);
// A --usb value into target: "VID:PID", "VID:PID:SERIAL" (the serial number as the device
// reports it, non-empty), "port=PORT" or "VID:PID:port=PORT" (the device with the ids plugged
// into that USB port, as 'list' names it) or a device node path beginning with "/dev/".
bool ParseUsbDevice(const std::string& text, CliTarget& target);
// The trace file of one target in a run over several: FILE with the target's name added
// (udp:127.0.0.1:5001 gives FILE.udp_127.0.0.1_5001).
std::string TraceFileFor(const std::string& file, const CliTarget& target);
// The trace files of all targets of a run, in their order: as TraceFileFor, and where two
// targets' names map to one file, each of them gets its place in the run added (.N), so that
// no two targets ever share a file.
std::vector<std::string> TraceFilesFor(const std::string& file,
                                       const std::vector<CliTarget>& targets);
// A word as an error quotes it: control bytes, bytes that are no UTF-8 and characters that
// show nothing (no-break and zero-width spaces, a byte-order mark) escaped as \xNN or \uNNNN.
std::string VisibleWord(const std::string& word);
// A word as a targets file line writes it: bare when plain, else in single quotes.
std::string QuoteWord(const std::string& word);
// The nearest of candidates to word (at most two edits apart), or "".
std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates);

bool CommandNeedsFile(CliCommand command);
const char* CommandName(CliCommand command);

} // namespace tarvel
