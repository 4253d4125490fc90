#include "core/image/hex_source.h"

#include <cstring>

namespace tarvel {

uint16_t HexToBytes(const char* text, uint8_t* destination) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    uint16_t count = 0;
    while (p[0] != 0 && p[1] != 0) {
        uint8_t high = HEX_DIGITS.value[p[0]];
        uint8_t low = HEX_DIGITS.value[p[1]];
        uint8_t byte;
        if (high == NOT_HEX_DIGIT)
            byte = 0;
        else if (low == NOT_HEX_DIGIT)
            byte = high;
        else
            byte = static_cast<uint8_t>(high << 4 | low);
        destination[count++] = byte;
        p += 2;
    }
    return count;
}

namespace {

// The length of text without the CRs it ends with (a last line that ends in CRs, no LF).
size_t WithoutTrailingCarriageReturns(const char* text, size_t length) {
    while (length > 0 && text[length - 1] == '\r')
        --length;
    return length;
}

size_t BlanksAtStart(const char* text, size_t length) {
    size_t k = 0;
    while (k < length && (text[k] == ' ' || text[k] == '\t'))
        ++k;
    return k;
}

bool IsLoneCtrlZ(const char* text, size_t length) {
    return WithoutTrailingCarriageReturns(text, length) == 1 && text[0] == '\x1A';
}

} // namespace

CHexSource::~CHexSource() = default;

bool CHexSource::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_firmware != nullptr;
}

FirmwarePtr CHexSource::Firmware() const {
    std::lock_guard lock(m_mutex);
    return m_firmware;
}

void CHexSource::Use(FirmwarePtr firmware) {
    std::lock_guard lock(m_mutex);
    m_file.Close();
    m_firmware = std::move(firmware);
    m_cursor = SIZE_MAX;
    if (m_firmware) {
        m_path = m_firmware->Path();
        m_check = m_firmware->Check();
        m_lineCount.store(m_firmware->LineCount(), std::memory_order_relaxed);
    }
}

bool CHexSource::LoadPath(const std::string& path) {
    return LoadOpened(path, NO_FILE);
}

bool CHexSource::LoadOpened(const std::string& path, FileHandle file) {
    {
        std::lock_guard lock(m_mutex);
        m_firmware.reset();
        m_path = path;
        m_file.Close();
    }
    // The file is read without the lock: the source has no firmware meanwhile.
    bool loaded = OpenCountAndCheck(file);
    std::lock_guard lock(m_mutex);
    m_cursor = SIZE_MAX; // at the end until a rewind
    return loaded && m_firmware != nullptr;
}

// One pass over the file (opened, or m_path when none): the line count (pieces of at most 254
// characters, as the progress display counts them), the check of every record line, and the records
// with the image they lay.
bool CHexSource::OpenCountAndCheck(FileHandle opened) {
    m_check.Clear();
    if (opened != NO_FILE ? !m_file.Adopt(opened) : !m_file.Open(m_path.c_str()))
        return false;
    // Without records to keep, the image's CRC is taken as the records come, in address order
    // as they almost always are; a file that goes back is read once more with the image laid.
    for (bool stream = !m_keepRecords;; stream = false) {
        CFirmwareBuilder builder;
        builder.ExpectText(m_file.Size());
        builder.KeepRecords(m_keepRecords);
        builder.DigestImage(m_digestImage);
        builder.SetFileSha256(m_fileSha256);
        builder.StreamImage(stream);
        const int32_t lines = ReadLines(builder);
        m_lineCount.store(lines, std::memory_order_relaxed);
        if (!m_check.Ok()) {
            m_file.Close(); // nothing of a damaged file is ever programmed or verified
            return false;
        }
        if (builder.NeedsImage()) {
            if (!m_file.Rewind()) {
                m_file.Close();
                return false;
            }
            m_check.Clear();
            continue;
        }
        FirmwarePtr firmware = builder.Finish(m_path, lines, m_check);
        std::lock_guard lock(m_mutex);
        m_firmware = std::move(firmware);
        return true;
    }
}

// Reads every line of the open file into builder and m_check; the line count.
int32_t CHexSource::ReadLines(CFirmwareBuilder& builder) {
    char copy[LINE_BUFFER_SIZE];
    const char* piece = copy;
    constexpr size_t COUNT_PIECE = LINE_COUNT_PIECE - 1;
    int32_t lines = 0;
    uint32_t lineNumber = 0;
    AddressBases bases;
    size_t n;
    bool lastLineIsCtrlZ = false; // the line just read is a lone Ctrl-Z: skipped if it is the last
    HexFault fault;
    uint8_t record[LINE_BUFFER_SIZE / 2]; // the record's bytes, as the line converts
    // A well-formed record: its end-of-file mark, its address and, in a sound file, the builder.
    const auto take = [&] {
        if (record[3] == RECORD_END_OF_FILE)
            m_check.endOfFileSeen = true;
        if (!CheckRecordAddress(record, bases, fault)) {
            fault.line = lineNumber;
            m_check.Add(fault);
        }
        if (m_check.Ok()) { // a damaged file's records are never kept
            builder.SetUnit(lineNumber);
            builder.AddRecord(record, static_cast<uint16_t>(RECORD_OVERHEAD + record[0]));
        }
    };
    for (;;) {
        // The common line, a well-formed record whose line feed stands where its byte count
        // says, is checked where it lies in the read buffer; any other takes the long way.
        if (lineNumber > 0 && !lastLineIsCtrlZ) {
            const char* head = m_file.Peek(3);
            if (head && head[0] == ':' && HEX_DIGITS.value[static_cast<uint8_t>(head[1])] < 16 &&
                HEX_DIGITS.value[static_cast<uint8_t>(head[2])] < 16) {
                const size_t count = HEX_DIGITS.value[static_cast<uint8_t>(head[1])] * 16u +
                                     HEX_DIGITS.value[static_cast<uint8_t>(head[2])];
                const size_t length = 1 + 2 * (RECORD_OVERHEAD + count) + 1;
                const char* text = m_file.Peek(length);
                if (text && text[length - 1] == '\n' &&
                    CheckRecordLine(text, length - 1, fault, record)) {
                    m_file.Skip(length);
                    ++lineNumber;
                    lines += static_cast<int32_t>((length + COUNT_PIECE - 1) / COUNT_PIECE);
                    ++m_check.recordLines;
                    take();
                    continue;
                }
            }
        }
        if ((n = m_file.NextPiece(copy, sizeof copy, piece)) == 0)
            break;
        ++lineNumber;
        if (lineNumber == 1)
            m_check.utf16 = LooksLikeUtf16(piece, n);
        if (lastLineIsCtrlZ) // a Ctrl-Z that does not end the file is a line like any other
            NoteSkippedLine(lineNumber - 1, "\x1A", 1);
        lastLineIsCtrlZ = false;
        size_t lineLength = n; // line feed included
        bool endsInLineFeed = piece[n - 1] == '\n';
        bool whole = endsInLineFeed || m_file.AtEnd();
        size_t textLength = piece[n - 1] == '\n' ? n - 1 : n;
        // What the line shows first; a long line's first piece may show nothing yet.
        LineStart start = piece[0] == ':' ? LineStart::Colon : FirstVisible(piece, textLength);
        // Blanks alone before what the line shows first: how many.
        uint32_t blanks = static_cast<uint32_t>(BlanksAtStart(piece, textLength));
        bool onlyBlanks = blanks == textLength;
        if (!whole) { // longer than the piece: count the rest; a record this long is damaged
            if (piece != copy) { // the reads of the rest reuse the buffer it lies in
                std::memcpy(copy, piece, n);
                piece = copy;
            }
            size_t more;
            char rest[LINE_BUFFER_SIZE];
            do {
                more = m_file.ReadPiece(rest, sizeof rest);
                lineLength += more;
                if (start == LineStart::Nothing) {
                    start = FirstVisible(rest, more);
                    if (onlyBlanks) {
                        size_t b = BlanksAtStart(rest, more);
                        blanks += static_cast<uint32_t>(b);
                        onlyBlanks = b == more || (b < more && rest[b] == ':');
                    }
                }
                endsInLineFeed = more > 0 && rest[more - 1] == '\n';
            } while (more > 0 && !endsInLineFeed);
        }
        lines += static_cast<int32_t>((lineLength + COUNT_PIECE - 1) / COUNT_PIECE);
        if (piece[0] != ':') {
            // A record behind what cannot be seen would be skipped with its data; a line that
            // shows something else first is a comment or a title, whatever follows.
            uint32_t value = 0;
            CharacterForm form{};
            if (start == LineStart::Colon &&
                (onlyBlanks || HidesRecordBehindBlanks(piece, textLength, blanks)))
                m_check.Add({lineNumber, HexFaultKind::LeadingBlanks, blanks, 0});
            else if (start == LineStart::Colon) {
                LeadingCharacter(piece, textLength, value, form);
                m_check.Add(
                    {lineNumber, HexFaultKind::HiddenRecord, value, static_cast<uint32_t>(form)});
            } else if (whole && IsLoneCtrlZ(piece, textLength))
                lastLineIsCtrlZ = true;
            else
                NoteSkippedLine(lineNumber, piece, textLength);
            continue;
        }
        ++m_check.recordLines;
        if (!whole) {
            m_check.Add({lineNumber, HexFaultKind::LineTooLong,
                         static_cast<uint32_t>(lineLength - (endsInLineFeed ? 1 : 0)), 0});
            continue;
        }
        if (!CheckRecordLine(piece, textLength, fault, record)) {
            fault.line = lineNumber;
            if (!endsInLineFeed)
                TruncatedAtEnd(piece, textLength, fault);
            m_check.Add(fault);
            continue;
        }
        take();
    }
    return lines;
}

// A line that is skipped as no record: the first one that is not blank is kept for a warning.
void CHexSource::NoteSkippedLine(uint32_t lineNumber, const char* text, size_t length) {
    uint32_t value = 0;
    CharacterForm form{};
    if (!LeadingCharacter(text, WithoutTrailingCarriageReturns(text, length), value, form))
        return; // blank: it cannot hold data
    if (m_check.skippedLines++ == 0) {
        m_check.firstSkippedLine = lineNumber;
        m_check.firstSkippedValue = value;
        m_check.firstSkippedForm = form;
    }
}

// A last line without its line feed that holds less than its record: the file was cut there.
void CHexSource::TruncatedAtEnd(const char* text, size_t length, HexFault& fault) {
    bool shorter = fault.kind == HexFaultKind::OddDigitCount ||
                   fault.kind == HexFaultKind::TooShort ||
                   (fault.kind == HexFaultKind::CountMismatch && fault.detail < fault.value);
    if (!shorter)
        return;
    uint32_t digits = static_cast<uint32_t>(length > 0 ? length - 1 : 0);
    uint32_t expected = RECORD_OVERHEAD;
    if (digits >= 2)
        expected +=
            static_cast<uint32_t>(HEX_DIGITS.value[static_cast<unsigned char>(text[1])] << 4 |
                                  HEX_DIGITS.value[static_cast<unsigned char>(text[2])]);
    fault = {fault.line, HexFaultKind::Truncated, digits / 2, expected};
}

bool CHexSource::Rewind() {
    std::lock_guard lock(m_mutex);
    if (!m_firmware)
        return false;
    m_cursor = 0;
    m_recordsRead.store(0, std::memory_order_relaxed);
    return true;
}

uint16_t CHexSource::ReadRecord(uint8_t* destination, uint16_t lineLimit) {
    if (lineLimit > LINE_BUFFER_SIZE)
        lineLimit = LINE_BUFFER_SIZE;
    if (lineLimit < 2)
        return 0;
    std::lock_guard lock(m_mutex);
    CFirmware::Record record{};
    if (!m_firmware || m_cursor == SIZE_MAX || !m_firmware->NextRecord(m_cursor, record))
        return 0;
    // A line is read at most lineLimit - 1 characters at a time: ':' and the digit pairs that
    // fit; the rest of a longer line is skipped.
    uint16_t fits = static_cast<uint16_t>((lineLimit - 2) / 2);
    uint16_t n = record.length < fits ? record.length : fits;
    std::memcpy(destination, record.bytes, n);
    m_recordsRead.fetch_add(1, std::memory_order_relaxed);
    return n;
}

uint16_t CHexSource::BuildImage(uint32_t& start, uint32_t& length, uint16_t& crc) const {
    std::lock_guard lock(m_mutex);
    start = m_firmware ? m_firmware->Start() : 0;
    length = m_firmware ? m_firmware->Length() : 0;
    crc = m_firmware ? m_firmware->Crc() : 0;
    return crc;
}

} // namespace tarvel
