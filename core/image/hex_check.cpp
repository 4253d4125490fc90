#include "core/image/hex_check.h"

#include "core/system/words.h"

#include <cstdio>

namespace tarvel {

namespace {

// Each character as the high and as the low digit of a byte; NOT_A_DIGIT set for any other.
constexpr uint32_t NOT_A_DIGIT = 0x100;
struct HexHalves {
    uint32_t high[256];
    uint32_t low[256];
    constexpr HexHalves() : high(), low() {
        for (int c = 0; c < 256; ++c) {
            const uint8_t v = HEX_DIGITS.value[c];
            high[c] = v == NOT_HEX_DIGIT ? NOT_A_DIGIT : uint32_t{v} << 4;
            low[c] = v == NOT_HEX_DIGIT ? NOT_A_DIGIT : v;
        }
    }
};
constexpr HexHalves HEX_HALVES;

// The digit pairs of text (pairs of them) into out (all of them, or the first 6 and the rest on
// out[6]), summed; false when a character is no digit (column: the first such, 1 = the ':'
// before text). One branch a line, not one a digit.
template <bool KEEP_ALL>
bool DecodePairs(const unsigned char* text, size_t pairs, uint8_t* out, unsigned& sum,
                 uint8_t& last, uint32_t& column) {
    const auto pair = [text](size_t k) -> unsigned {
        return HEX_HALVES.high[text[2 * k]] | HEX_HALVES.low[text[2 * k + 1]];
    };
    unsigned total = 0, seen = 0;
    size_t k = 0;
    if constexpr (KEEP_ALL) {
        unsigned total2 = 0, seen2 = 0; // two chains, two pairs a step
        for (; k + 2 <= pairs; k += 2) {
            const unsigned a = pair(k), b = pair(k + 1);
            seen |= a;
            seen2 |= b;
            total += a;
            total2 += b;
            out[k] = static_cast<uint8_t>(a);
            out[k + 1] = static_cast<uint8_t>(b);
        }
        total += total2;
        seen |= seen2;
    }
    for (; k < pairs; ++k) {
        const unsigned byte = pair(k);
        seen |= byte;
        out[KEEP_ALL ? k : (k < 6 ? k : 6)] = static_cast<uint8_t>(byte);
        total += byte;
    }
    const unsigned byte = pairs > 0 ? pair(pairs - 1) : 0;
    if (seen & NOT_A_DIGIT) { // where: a second look, only at a damaged line
        for (size_t i = 0; i < 2 * pairs; ++i)
            if (HEX_DIGITS.value[text[i]] == NOT_HEX_DIGIT) {
                column = static_cast<uint32_t>(i + 2);
                return false;
            }
    }
    sum = total;
    last = static_cast<uint8_t>(byte);
    return true;
}

} // namespace

bool CheckRecordLine(const char* text, size_t length, HexFault& fault, uint8_t* bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (length > 1 && p[length - 1] == '\r') // a last line that ends in CR without its LF
        --length;
    const size_t digits = length > 0 ? length - 1 : 0;
    const size_t pairs = digits / 2;
    uint8_t first[7] = {};
    uint8_t* out = bytes ? bytes : first;
    unsigned sum = 0;
    uint8_t last = 0;
    uint32_t column = 0;
    // Decoded and summed in one pass; a character that is no digit is looked for only then.
    if (!(bytes ? DecodePairs<true>(p + 1, pairs, out, sum, last, column)
                : DecodePairs<false>(p + 1, pairs, out, sum, last, column))) {
        fault = {0, HexFaultKind::NotHexDigit, p[column - 1], column};
        return false;
    }
    if (digits % 2 != 0) {
        if (HEX_DIGITS.value[p[digits]] == NOT_HEX_DIGIT) {
            fault = {0, HexFaultKind::NotHexDigit, p[digits], static_cast<uint32_t>(digits + 1)};
            return false;
        }
        fault = {0, HexFaultKind::OddDigitCount, static_cast<uint32_t>(digits), 0};
        return false;
    }
    if (pairs < RECORD_OVERHEAD) {
        fault = {0, HexFaultKind::TooShort, static_cast<uint32_t>(pairs), 0};
        return false;
    }
    if (pairs != RECORD_OVERHEAD + size_t{out[0]}) {
        fault = {0, HexFaultKind::CountMismatch, out[0],
                 static_cast<uint32_t>(pairs - RECORD_OVERHEAD)};
        return false;
    }
    if (out[3] > HIGHEST_RECORD_TYPE) {
        fault = {0, HexFaultKind::BadType, out[3], 0};
        return false;
    }
    if ((sum & 0xFF) != 0) {
        uint8_t expected = static_cast<uint8_t>(0x100 - ((sum - last) & 0xFF));
        fault = {0, HexFaultKind::BadChecksum, last, expected};
        return false;
    }
    return true;
}

// Expects a header that CheckRecordLine filled. Records other than data go to bases, which later
// data addresses are built on.
bool CheckRecordAddress(const uint8_t* header, AddressBases& bases, HexFault& fault) {
    if (header[3] != RECORD_DATA) {
        bases.Take(header[3], header[4], header[5]);
        return true;
    }
    uint32_t address = bases.DataAddress(header[1], header[2]);
    // Added in 64 bits, so data near the top of the address space cannot wrap to a small end.
    uint64_t end = uint64_t{address} + header[0];
    // Faults data that starts inside the flash and runs out of it: 16 bytes starting 8 below the
    // end are refused, 8 bytes there fit exactly. Data that starts outside the flash passes.
    if (address >= FLASH_IMAGE_BASE && address < FLASH_IMAGE_END && end > FLASH_IMAGE_END) {
        fault = {0, HexFaultKind::PastFlashEnd, address, static_cast<uint32_t>(end)};
        return false;
    }
    return true;
}

bool LooksLikeUtf16(const char* text, size_t length) {
    if (length < 2)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // Either a byte-order mark or one zero among the first two bytes: ':' is 3A 00 or 00 3A in
    // UTF-16. The test therefore makes sense at the start of a file.
    return (p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF) ||
           (p[0] != 0 && p[1] == 0) || (p[0] == 0 && p[1] != 0);
}

bool HidesRecordBehindBlanks(const char* text, size_t length, uint32_t& blanks) {
    size_t k = 0;
    while (k < length && (text[k] == ' ' || text[k] == '\t'))
        ++k;
    // Set whatever the result, so a caller must not take a non-zero count as a hidden record.
    blanks = static_cast<uint32_t>(k);
    return k > 0 && k < length && text[k] == ':';
}

LineStart FirstVisible(const char* text, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t k = 0; k < length;) {
        const unsigned c = p[k];
        if (c > 0x20 && c < 0x7F)
            return c == ':' ? LineStart::Colon : LineStart::Other;
        uint32_t code = 0;
        const size_t bytes = c < 0x80 ? 1 : DecodeUtf8(text + k, length - k, code);
        if (bytes > 1 && !IsInvisibleCharacter(code))
            return LineStart::Other;
        k += bytes > 0 ? bytes : 1; // a byte that is no character shows nothing either
    }
    return LineStart::Nothing;
}

bool LeadingCharacter(const char* text, size_t length, uint32_t& value, CharacterForm& form) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t k = 0;
    while (k < length && (p[k] == ' ' || p[k] == '\t'))
        ++k;
    if (k == length)
        return false;
    unsigned lead = p[k];
    uint32_t code = 0;
    // More than one byte decoded means a real multi-byte character. Anything else, malformed UTF-8
    // included, is reported by its raw first byte.
    if (DecodeUtf8(text + k, length - k, code) > 1) {
        value = code;
        form = code == 0xFEFF ? CharacterForm::ByteOrderMark : CharacterForm::CodePoint;
    } else {
        value = lead;
        form = lead >= 0x21 && lead < 0x7F ? CharacterForm::Printable : CharacterForm::Byte;
    }
    return true;
}

// Returns out, so the call can stand inside a larger expression.
const char* DescribeCharacter(uint32_t value, CharacterForm form, char* out, size_t size) {
    switch (form) {
    case CharacterForm::Printable:
        std::snprintf(out, size, "'%c'", static_cast<char>(value));
        break;
    case CharacterForm::Byte:
        std::snprintf(out, size, "0x%02X", value);
        break;
    case CharacterForm::CodePoint:
        std::snprintf(out, size, "U+%04X", value);
        break;
    case CharacterForm::ByteOrderMark:
        std::snprintf(out, size, "a byte-order mark");
        break;
    }
    return out;
}

// What value and detail mean depends on the kind, so each case must match the code that fills the
// fault: for a checksum they are the one found and the one expected, for a bad digit the character
// and its column.
const char* DescribeHexFault(const HexFault& fault, char* out, size_t size) {
    switch (fault.kind) {
    case HexFaultKind::NotHexDigit:
        // The range starts above the space, so a blank is shown as 0x20 rather than as an empty
        // pair of quotes.
        if (fault.value >= 0x21 && fault.value < 0x7F)
            std::snprintf(out, size, "'%c' at column %u is not a hexadecimal digit",
                          static_cast<char>(fault.value), fault.detail);
        else
            std::snprintf(out, size, "character 0x%02X at column %u is not a hexadecimal digit",
                          fault.value, fault.detail);
        break;
    case HexFaultKind::OddDigitCount:
        std::snprintf(out, size, "odd number of hexadecimal digits (%u)", fault.value);
        break;
    case HexFaultKind::TooShort:
        std::snprintf(out, size, "record too short: %u bytes, a record has at least 5",
                      fault.value);
        break;
    case HexFaultKind::CountMismatch:
        std::snprintf(out, size, "byte count 0x%02X (%u data bytes) but the line carries %u",
                      fault.value, fault.value, fault.detail);
        break;
    case HexFaultKind::BadType:
        std::snprintf(out, size, "unknown record type 0x%02X (types are 00 to 05)", fault.value);
        break;
    case HexFaultKind::BadChecksum:
        std::snprintf(out, size,
                      "checksum 0x%02X is wrong: the record's bytes sum to zero with 0x%02X",
                      fault.value, fault.detail);
        break;
    case HexFaultKind::LeadingBlanks:
        std::snprintf(out, size,
                      "record hidden behind %u leading blank%s: a record line begins with ':'",
                      fault.value, fault.value == 1 ? "" : "s");
        break;
    case HexFaultKind::Truncated:
        std::snprintf(out, size,
                      "the file is truncated: it ends inside this record (%u of its %u bytes)",
                      fault.value, fault.detail);
        break;
    case HexFaultKind::PastFlashEnd:
        // detail holds the address after the last byte, hence the subtraction.
        std::snprintf(out, size,
                      "data 0x%08X..0x%08X runs past the end of the program flash (0x%08X)",
                      fault.value, fault.detail - 1, FLASH_IMAGE_END - 1);
        break;
    case HexFaultKind::HiddenRecord: {
        char what[24];
        // For this kind detail carries the CharacterForm as a number, turned back here to choose
        // the wording.
        DescribeCharacter(fault.value, static_cast<CharacterForm>(fault.detail), what, sizeof what);
        std::snprintf(out, size,
                      "%s stands before the ':': a record line begins with ':', and this line "
                      "would be skipped with its data",
                      what);
        break;
    }
    case HexFaultKind::LineTooLong:
        // The limit is the ':' and two digits for each of 5 + 255 bytes: 1 + 520 = 521.
        std::snprintf(out, size,
                      "record line of %u characters is too long (a record takes at most 521)",
                      fault.value);
        break;
    }
    return out;
}

} // namespace tarvel
