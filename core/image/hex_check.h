#pragma once
// The check of an Intel HEX file before any of it reaches a device: every line that begins with
// ':' must be a well-formed record (hexadecimal digits only, an even number of them, a byte
// count that matches the digits on the line, a record type 0 to 5, and a checksum that makes
// the record's bytes sum to zero), no data record may run past the end of the program flash
// window, and no line may hide a record behind bytes that show nothing: a line whose first
// visible character is a ':' after blanks, control bytes, a byte-order mark, a no-break space
// or a byte that is no UTF-8 is a fault. Other lines (blank, comments and titles: a line whose
// first visible character is not ':', whatever it holds further on) are allowed and skipped;
// the first one that is not blank is kept for a warning. A Ctrl-Z (0x1A) alone on the file's
// last line, as old editors end a file, is skipped without a word.
//
// The check keeps the first HEX_CHECK_MAX_FAULTS faults and counts the rest; it allocates
// nothing.

#include "core/protocol/device_protocol.h"

#include <cstddef>
#include <cstdint>

namespace tarvel {

constexpr int HEX_CHECK_MAX_FAULTS = 10;

// The value of each character as a hexadecimal digit, NOT_HEX_DIGIT for any other.
constexpr uint8_t NOT_HEX_DIGIT = 0xFF;
struct HexDigitTable {
    uint8_t value[256];
    constexpr HexDigitTable() : value() {
        for (int c = 0; c < 256; ++c)
            value[c] = NOT_HEX_DIGIT;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<uint8_t>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<uint8_t>(c - 'a' + 10);
    }
};
inline constexpr HexDigitTable HEX_DIGITS;

enum class HexFaultKind : uint8_t {
    NotHexDigit,   // value: the character, detail: its column (1 = the ':')
    OddDigitCount, // value: the number of digits
    TooShort,      // value: the bytes on the line
    CountMismatch, // value: the byte count, detail: the data bytes the line carries
    BadType,       // value: the record type
    BadChecksum,   // value: the checksum on the line, detail: the one that sums to zero
    LineTooLong,   // value: the characters of the line
    LeadingBlanks, // value: the blanks before the ':'
    Truncated,     // the file ends inside this record: value: bytes present, detail: expected
    PastFlashEnd,  // value: the record's first address, detail: one past its last byte
    HiddenRecord,  // a ':' behind other bytes: value and detail name the first (LeadingCharacter)
};

// The first character of a line that is not a record, as a user is told of it.
enum class CharacterForm : uint8_t {
    Printable,     // value: an ASCII character from 0x21 to 0x7E
    Byte,          // value: a control byte, or a byte that begins no UTF-8 character
    CodePoint,     // value: a Unicode code point beyond ASCII
    ByteOrderMark, // U+FEFF
};

// The first character of text (length bytes) that is not a blank (space, tab), decoded from
// UTF-8 where it is a valid sequence. False when the text holds nothing but blanks.
bool LeadingCharacter(const char* text, size_t length, uint32_t& value, CharacterForm& form);
// "a byte-order mark", "U+00A0", "0x0C", "'x'".
const char* DescribeCharacter(uint32_t value, CharacterForm form, char* out, size_t size);

struct HexFault {
    uint32_t line = 0; // 1 = the first line of the file
    HexFaultKind kind = HexFaultKind::NotHexDigit;
    uint32_t value = 0;
    uint32_t detail = 0;
};

struct HexCheck {
    uint32_t faultCount = 0; // all faults found, kept or not
    HexFault faults[HEX_CHECK_MAX_FAULTS];
    uint32_t recordLines = 0;   // lines that begin with ':'
    bool endOfFileSeen = false; // a well-formed end-of-file record (type 01)
    bool utf16 = false;         // the file starts as UTF-16 text does (a mark, or NUL halves)
    // Lines skipped that are neither records nor blank, and the first of them.
    uint32_t skippedLines = 0;
    uint32_t firstSkippedLine = 0;
    uint32_t firstSkippedValue = 0;
    CharacterForm firstSkippedForm = CharacterForm::Printable;

    bool Ok() const { return faultCount == 0; }
    int Kept() const {
        return faultCount < HEX_CHECK_MAX_FAULTS ? int(faultCount) : HEX_CHECK_MAX_FAULTS;
    }
    void Clear() {
        faultCount = 0;
        recordLines = 0;
        endOfFileSeen = false;
        utf16 = false;
        skippedLines = 0;
        firstSkippedLine = 0;
    }
    void Add(const HexFault& fault) {
        if (faultCount < HEX_CHECK_MAX_FAULTS)
            faults[faultCount] = fault;
        ++faultCount;
    }
};

// Checks one line that begins with ':'. text holds length characters, without the line feed.
// True when it is a well-formed record; otherwise fault tells what is wrong (line not set).
// bytes, when given, receives the bytes the digits give ((length - 1) / 2 of them at most):
// a well-formed record's binary form (count, address high and low, type, data, checksum).
bool CheckRecordLine(const char* text, size_t length, HexFault& fault, uint8_t* bytes = nullptr);

// Checks the address of one well-formed record against the program flash window, following the
// address bases as the image builder does. True unless a data record begins inside the window
// and ends past it (fault then says so, line not set).
bool CheckRecordAddress(const uint8_t* header, AddressBases& bases, HexFault& fault);

// True when text (the first bytes of a file) starts as UTF-16 text does: a UTF-16 byte-order
// mark, or a first character whose other half is a NUL byte.
bool LooksLikeUtf16(const char* text, size_t length);

// A line that would be a record but for the blanks (spaces, tabs) before its ':'. blanks: how
// many.
bool HidesRecordBehindBlanks(const char* text, size_t length, uint32_t& blanks);

// What a line (length bytes, a piece of it) shows first: a ':', another visible character, or
// nothing that can be seen (blanks, control bytes, invisible characters, bytes that are no
// UTF-8).
enum class LineStart : uint8_t { Colon, Other, Nothing };
LineStart FirstVisible(const char* text, size_t length);

// "what is wrong" in words, as in "checksum 0x5A is wrong: the record sums to zero with 0x5B".
// Writes at most size characters, NUL included; returns out.
const char* DescribeHexFault(const HexFault& fault, char* out, size_t size);

} // namespace tarvel
