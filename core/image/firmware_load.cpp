#include "core/image/firmware_load.h"

#include "core/image/file_access.h"
#include "core/image/firmware_formats.h"
#include "core/image/hex_source.h"
#include "core/image/text_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarvel {

// Letting nothing but digits through to strtoull keeps out the signs and blanks it would accept by
// itself. address is written on success alone.
bool ParseAddress(const std::string& text, uint32_t& address) {
    // Twelve characters hold far less than 64 bits, so strtoull cannot overflow and the range test
    // below sees the true value: 4294967296 gets that far and is refused there.
    if (text.empty() || text.size() > 12)
        return false;
    // A bare "0x" has size 2, so it counts as decimal and is refused for its x. A leading zero
    // does not mean octal: "010" is ten.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos)
        return false;
    unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (value > 0xFFFFFFFFull)
        return false;
    address = static_cast<uint32_t>(value);
    return true;
}

namespace {

// An open file, closed when it goes.
struct OpenFile {
    // Owned by this struct until Release hands it on; NO_FILE means there is nothing to close.
    FileHandle handle = NO_FILE;
    std::string sha256; // of its bytes, read before they are parsed
    ~OpenFile() {
        if (handle != NO_FILE)
            FileClose(handle);
    }
    // Passes ownership to the caller. Clearing the member keeps the destructor from closing a
    // handle that now belongs to someone else.
    FileHandle Release() {
        FileHandle h = handle;
        handle = NO_FILE;
        return h;
    }
};

const char* const NOT_FIRMWARE = "not a firmware file: expected Intel HEX, S-record or ELF";

// Marks a load failed, and of which kind; nullptr, for the caller to return.
FirmwarePtr Failed(FirmwareImage& image, FirmwareFailure kind, const std::string& path) {
    image.failure = kind;
    image.failedFile = path;
    return nullptr;
}

// An Intel HEX file through the hex source's one-pass reader, with what it found in words.
FirmwarePtr LoadHex(const std::string& path, OpenFile& file, const FirmwareRequest& request,
                    FirmwareImage& image, std::string& error) {
    std::vector<std::string>& warnings = image.warnings;
    CHexSource source;
    source.SetKeepRecords(request.keepRecords);
    source.SetDigestImage(request.digests);
    source.SetFileSha256(file.sha256);
    bool loaded = source.LoadOpened(path, file.Release());
    const HexCheck& check = source.Check();
    if (check.utf16) { // every line of it would be a fault, none telling why
        error = "'" + path + "' is UTF-16 text, " + request.utf16Advice;
        return Failed(image, FirmwareFailure::NotFirmware, path);
    }
    if (!loaded) {
        if (!check.Ok() && request.listFaults) {
            image.faultsListed = true;
            image.faultyFile = path;
            image.hexFaults = check;
            error = "damaged hex file '" + path + "'";
        } else if (!check.Ok()) {
            char what[160];
            error = "damaged hex file: " + path + ":" + std::to_string(check.faults[0].line) +
                    ": " + DescribeHexFault(check.faults[0], what, sizeof what);
            if (check.faultCount > 1)
                error += " (and " + std::to_string(check.faultCount - 1) + " more faulty lines)";
        } else {
            error = "cannot open hex file '" + path + "': " + source.OpenError();
            return Failed(image, FirmwareFailure::Unreadable, path);
        }
        return Failed(image, FirmwareFailure::Damaged, path);
    }
    if (check.skippedLines > 0) {
        char what[24];
        DescribeCharacter(check.firstSkippedValue, check.firstSkippedForm, what, sizeof what);
        std::string more = check.skippedLines > 1
                               ? " (and " + std::to_string(check.skippedLines - 1) + " more)"
                               : "";
        warnings.push_back(path + ":" + std::to_string(check.firstSkippedLine) +
                           ": a line that is not a record was skipped" + more +
                           "; it begins with " + what);
    }
    if (check.recordLines > 0 && !check.endOfFileSeen)
        warnings.push_back("'" + path +
                           "' has no end-of-file record (:00000001FF): it may have been cut short");
    return source.Firmware();
}

// An S-record file, line by line.
FirmwarePtr LoadSRecord(const std::string& path, OpenFile& file, const FirmwareRequest& request,
                        FirmwareImage& image, std::string& error) {
    std::vector<std::string>& warnings = image.warnings;
    auto text = std::make_unique<CTextFile>();
    if (!text->Adopt(file.Release())) {
        error = "cannot read '" + path + "': " + text->ErrorText();
        return Failed(image, FirmwareFailure::Unreadable, path);
    }
    // Without records to keep, the image's CRC is taken as the records come; a file that goes
    // back to an address is read once more with the image laid.
    for (bool stream = !request.keepRecords;; stream = false) {
        CFirmwareBuilder builder;
        builder.SetFileSha256(file.sha256);
        builder.ExpectText(text->Size());
        builder.StreamImage(stream);
        builder.KeepRecords(request.keepRecords);
        builder.DigestImage(request.digests);
        CSRecordReader reader(builder);
        char line[1024];
        uint32_t number = 0, skipped = 0, firstSkipped = 0, dataAfterEnd = 0;
        size_t n;
        while ((n = text->ReadPiece(line, sizeof line)) > 0) {
            ++number;
            std::string where = path + ":" + std::to_string(number) + ": ";
            bool whole = line[n - 1] == '\n' || text->AtEnd();
            if (!whole) {
                error = "damaged S-record file: " + where + "longer than any S-record";
                return Failed(image, FirmwareFailure::Damaged, path);
            }
            size_t first = 0;
            while (first < n && (line[first] == ' ' || line[first] == '\t'))
                ++first;
            const bool blank = first == n || line[first] == '\n' || line[first] == '\r';
            if (!blank && line[first] != 'S') { // a comment, as a hex file may hold: skipped, told
                if (skipped++ == 0)
                    firstSkipped = number;
                continue;
            }
            if (!blank && first > 0) {
                error = "damaged S-record file: " + where + "blanks before the record";
                return Failed(image, FirmwareFailure::Damaged, path);
            }
            const uint32_t dataBefore = reader.DataRecords();
            builder.SetUnit(number);
            const bool ended = reader.TerminationSeen();
            if (!reader.Line(line, line[n - 1] == '\n' ? n - 1 : n)) {
                error = "damaged S-record file: " + where + reader.Error();
                return Failed(image, FirmwareFailure::Damaged, path);
            }
            if (ended && reader.DataRecords() > dataBefore && dataAfterEnd == 0)
                dataAfterEnd = number;
        }
        reader.Finish();
        if (builder.NeedsImage()) {
            if (!text->Rewind()) {
                error = "cannot read '" + path + "' again: " + text->ErrorText();
                return Failed(image, FirmwareFailure::Unreadable, path);
            }
            continue;
        }
        if (skipped > 0)
            warnings.push_back(
                path + ":" + std::to_string(firstSkipped) +
                ": a line that is not a record was skipped" +
                (skipped > 1 ? " (and " + std::to_string(skipped - 1) + " more)" : ""));
        if (dataAfterEnd > 0)
            warnings.push_back(path + ":" + std::to_string(dataAfterEnd) +
                               ": data after the termination record (S7, S8 or S9) is flashed too");
        if (reader.DataRecords() > 0 && !reader.TerminationSeen())
            warnings.push_back("'" + path +
                               "' has no termination record (S7, S8 or S9): it may have been cut "
                               "short");
        HexCheck check;
        check.endOfFileSeen = true;
        return builder.Finish(path, static_cast<int32_t>(reader.Records()), check,
                              FirmwareFormat::SRecord);
    }
}

// An open file read at offsets, for the formats that are.
class CFileSource final : public CByteSource {
public:
    // Borrows the handle without closing it, so the OpenFile it came from must outlive this
    // object. The size is taken once, here.
    explicit CFileSource(FileHandle file) : m_file(file), m_size(FileSize(file)) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, uint8_t* dest, size_t n) override {
        // A read may deliver fewer bytes than asked for, so it is repeated until n are in.
        // Reaching the end of the file first is a failure too, and dest is then partly filled.
        while (n > 0) {
            long got = FileReadAt(m_file, offset, reinterpret_cast<char*>(dest), n);
            if (got <= 0)
                return false;
            offset += static_cast<uint64_t>(got);
            dest += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    FileHandle m_file;
    uint64_t m_size;
};

std::string Hex32(uint64_t value) {
    char text[24];
    // Eight digits is a minimum, not a limit: a value past 32 bits simply prints longer, as
    // 0x100000000.
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

std::string Window() {
    // FLASH_IMAGE_END is the first address after the window, so the last one inside is shown.
    return Hex32(FLASH_IMAGE_BASE) + ".." + Hex32(FLASH_IMAGE_END - 1);
}

// A line or segment of a file, as a user finds it.
std::string UnitName(FirmwareFormat format, uint32_t unit) {
    return (format == FirmwareFormat::Elf ? "segment " : "line ") + std::to_string(unit);
}

// Refuses a file whose data goes on across the window's end, or an ELF file whose segments
// write one address twice; tells of data the image leaves out, and of bytes a text file writes
// twice with different values (the image keeps the later, as the records come).
bool CheckLayout(const CFirmware& firmware, const FirmwareRequest& request, FirmwareImage& image,
                 std::string& error) {
    std::vector<std::string>& warnings = image.warnings;
    const FirmwarePart& part = firmware.Parts().front();
    const FirmwareLayout& layout = part.layout;
    const std::string bytes = [](uint64_t n) {
        return std::to_string(n) + (n == 1 ? " byte" : " bytes");
    }(layout.bytesPastEnd);
    if (layout.crossesEnd) {
        std::string what = part.format == FirmwareFormat::Binary
                               ? "placed at " + Hex32(request.base) + ", it"
                               : UnitName(part.format, layout.crossingUnit);
        error = "'" + part.path + "': " + what + " runs past the end of the flash window " +
                Window() + ": " + bytes + " from " + Hex32(FLASH_IMAGE_END) + " on cannot be held";
        Failed(image, FirmwareFailure::PastWindowEnd, part.path);
        return false;
    }
    const bool records =
        part.format == FirmwareFormat::IntelHex || part.format == FirmwareFormat::SRecord;
    if (layout.overlaps && !records) {
        error = "'" + part.path + "' writes address " + Hex32(layout.overlapAddress) +
                " twice, in " + UnitName(part.format, layout.overlapUnits[0]) + " and " +
                UnitName(part.format, layout.overlapUnits[1]) +
                " (0x1D... and 0x9D... are one address): a file may give each address once";
        Failed(image, FirmwareFailure::Overlap, part.path);
        return false;
    }
    if (layout.rewrites > 0) {
        std::string more;
        if (layout.rewrites > 1)
            more = "; " + std::to_string(layout.rewrites) + " such places in all";
        warnings.push_back("'" + part.path + "': " + Hex32(layout.firstRewrite.first) + ".." +
                           Hex32(layout.firstRewrite.end - 1) +
                           " written twice with different bytes (lines " +
                           std::to_string(layout.rewriteUnits[0]) + " and " +
                           std::to_string(layout.rewriteUnits[1]) + more +
                           "): the image keeps the later; a board programmed twice without an "
                           "erase may hold neither");
    }
    if (layout.outsideBytes > 0) {
        std::string more;
        if (layout.outsideRanges > 1)
            more = " (" + std::to_string(layout.outsideBytes) + " bytes in " +
                   std::to_string(layout.outsideRanges) + " ranges in all)";
        const uint64_t n = layout.firstOutside.end - layout.firstOutside.first;
        warnings.push_back(
            "'" + part.path + "': " + std::to_string(n) + (n == 1 ? " byte at " : " bytes at ") +
            Hex32(layout.firstOutside.first) + ".." + Hex32(layout.firstOutside.end - 1) + more +
            " lie outside the flash window " + Window() + ": they are sent but not verified");
    }
    return true;
}

FirmwarePtr LoadFile(const std::string& path, const FirmwareRequest& request, FirmwareImage& image,
                     FirmwareFormat& format, std::string& error) {
    char why[160] = "";
    OpenFile file;
    FileOpenFailure opening = FileOpenFailure::None;
    file.handle = FileOpenForReading(path.c_str(), false, why, sizeof why, &opening);
    if (file.handle == NO_FILE) {
        error = "cannot open firmware file '" + path + "': " + why;
        return Failed(image,
                      opening == FileOpenFailure::NotFound   ? FirmwareFailure::NotFound
                      : opening == FileOpenFailure::NoAccess ? FirmwareFailure::NoAccess
                                                             : FirmwareFailure::Unreadable,
                      path);
    }
    // The file's SHA-256, a pass of its own over the bytes the parse reads next (a pipe was
    // copied whole when it was opened, so every file is read from its start again).
    if (request.digests) {
        CSha256 hash;
        std::vector<char> buffer(64 * 1024);
        uint64_t offset = 0;
        long part;
        while ((part = FileReadAt(file.handle, offset, buffer.data(), buffer.size())) > 0) {
            hash.Update(buffer.data(), static_cast<size_t>(part));
            offset += static_cast<uint64_t>(part);
        }
        if (part < 0 || !FileRewind(file.handle)) { // Windows moves the position as it reads
            error = "cannot read '" + path + "'";
            return Failed(image, FirmwareFailure::Unreadable, path);
        }
        file.sha256 = Sha256Text(hash.Finish());
    }
    std::vector<uint8_t> head(FORMAT_PROBE_BYTES);
    size_t got = 0;
    long n;
    while (got < head.size() &&
           (n = FileRead(file.handle, reinterpret_cast<char*>(head.data()) + got,
                         head.size() - got)) > 0)
        got += static_cast<size_t>(n);
    if (!FileRewind(file.handle)) {
        error = "cannot read '" + path + "': cannot go back to its start";
        return Failed(image, FirmwareFailure::Unreadable, path);
    }
    format =
        request.format != FirmwareFormat::Unknown ? request.format : DetectFormat(head.data(), got);
    if ((format == FirmwareFormat::Unknown || got == 0) && request.baseGiven)
        format = FirmwareFormat::Binary;
    if (format == FirmwareFormat::Binary && !request.baseGiven) {
        error = "'" + path + "': " + request.binaryHint;
        return Failed(image, FirmwareFailure::NotFirmware, path);
    }
    const bool text = format == FirmwareFormat::IntelHex || format == FirmwareFormat::SRecord;
    const auto* begin = head.data();
    if (text && std::find(begin, begin + got, '\n') == begin + got &&
        std::find(begin, begin + got, '\r') != begin + got) {
        error = "'" + path +
                "' ends its lines with a carriage return alone (CR, as old Mac "
                "editors wrote them): save it with LF or CR LF line ends and flash that";
        return Failed(image, FirmwareFailure::NotFirmware, path);
    }
    switch (format) {
    case FirmwareFormat::IntelHex:
        return LoadHex(path, file, request, image, error);
    case FirmwareFormat::SRecord:
        return LoadSRecord(path, file, request, image, error);
    case FirmwareFormat::Elf:
    case FirmwareFormat::Binary: {
        CFileSource source(file.handle);
        CFirmwareBuilder builder;
        builder.KeepRecords(request.keepRecords);
        builder.DigestImage(request.digests);
        std::string reason;
        bool read = format == FirmwareFormat::Elf
                        ? ReadElf(source, builder, reason)
                        : ReadBinary(source, request.base, builder, reason);
        if (!read) {
            error = (format == FirmwareFormat::Elf ? "damaged ELF file '" : "cannot place '") +
                    path + "': " + reason;
            return Failed(image,
                          format == FirmwareFormat::Elf ? FirmwareFailure::Damaged
                                                        : FirmwareFailure::PastWindowEnd,
                          path);
        }
        HexCheck check;
        check.endOfFileSeen = true;
        // Progress counts records: the converted file has one a line.
        return builder.Finish(path, -1, check, format);
    }
    case FirmwareFormat::Unknown:
        break;
    }
    error = "'" + path + "': " + NOT_FIRMWARE;
    if (!request.binaryHint.empty())
        error += "; " + request.binaryHint;
    return Failed(image, FirmwareFailure::NotFirmware, path);
}

FirmwarePtr LoadOne(const std::string& path, const FirmwareRequest& request, FirmwareImage& image,
                    std::string& error) {
    FirmwareFormat format = FirmwareFormat::Unknown;
    FirmwarePtr one = LoadFile(path, request, image, format, error);
    // A binary that happens to begin as a text or ELF file does.
    if (!one && request.baseGiven && request.format == FirmwareFormat::Unknown &&
        format != FirmwareFormat::Binary && format != FirmwareFormat::Unknown)
        error += "; if it is a raw binary, " + request.binaryFormatHint;
    if (one && !CheckLayout(*one, request, image, error))
        return nullptr;
    return one;
}

} // namespace

bool LoadFirmware(const FirmwareRequest& request, FirmwareImage& image, std::string& error) {
    image = {};
    error.clear();
    FirmwareRequest each = request;
    each.keepRecords = request.keepRecords || request.files.size() > 1; // merging reads them
    std::vector<FirmwarePtr> files;
    for (const std::string& path : request.files) {
        FirmwarePtr one = LoadOne(path, each, image, error);
        if (!one)
            return false;
        files.push_back(std::move(one));
    }
    FirmwarePtr firmware = MergeFirmware(files, error);
    if (!firmware) { // two files give one address (or none was given)
        image.failure = files.empty() ? FirmwareFailure::NoData : FirmwareFailure::Overlap;
        return false;
    }
    bool binary = false;
    for (const FirmwarePtr& file : files)
        binary = binary || file->Format() == FirmwareFormat::Binary;
    if (request.baseGiven && !binary) {
        char base[16];
        std::snprintf(base, sizeof base, "0x%08X", request.base);
        image.warnings.push_back(request.baseName + " " + base +
                                 " is not used: every file carries its own addresses (if one is "
                                 "a raw binary, " +
                                 request.binaryFormatHint + ")");
    }
    image.firmware = firmware;
    image.start = firmware->Start();
    image.length = firmware->Length();
    image.crc = firmware->Crc();
    if (image.length == 0) {
        image.noData = true;
        image.failure = FirmwareFailure::NoData;
        char text[64];
        std::snprintf(text, sizeof text, " no data for the flash window 0x%08X..0x%08X",
                      FLASH_IMAGE_BASE, FLASH_IMAGE_END - 1);
        if (files.size() == 1)
            error = "'" + request.files.front() + "' holds" + text;
        else
            error = std::string("the files hold") + text;
        return false;
    }
    return true;
}

} // namespace tarvel
