#include "records/record_reader.h"

#include "core/system/words.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

namespace tarvel {

namespace {

// A JSON text read in place. Only what history needs is converted; the rest is skipped with
// its brackets and strings matched, so that a torn line is told from a whole one.
struct Cursor {
    const char* p;
    const char* end;

    void SkipSpace() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;
    }
    bool Take(char c) {
        SkipSpace();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    bool Peek(char c) {
        SkipSpace();
        return p < end && *p == c;
    }
    // A string's text between its quotes, escapes as they stand.
    bool String(std::string_view& raw, bool& escaped) {
        if (!Take('"'))
            return false;
        const char* start = p;
        escaped = false;
        for (;;) {
            const char* stop = static_cast<const char*>(std::memchr(p, '"', end - p));
            if (!stop)
                return false;
            // The quote ends the string unless an odd run of backslashes comes before it.
            const char* back = stop;
            while (back > start && back[-1] == '\\')
                --back;
            if ((stop - back) % 2 == 0) {
                escaped = escaped || std::memchr(start, '\\', stop - start) != nullptr;
                raw = std::string_view(start, stop - start);
                p = stop + 1;
                return true;
            }
            escaped = true;
            p = stop + 1;
        }
    }
    bool Scalar(std::string_view& raw) {
        SkipSpace();
        const char* start = p;
        while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' &&
               *p != '\r' && *p != '\n')
            ++p;
        raw = std::string_view(start, p - start);
        return p > start;
    }
    // Any value, nested ones included, to a depth no record comes near: a line nested deeper (a
    // hostile one) is no record, and never runs the reader out of stack.
    static constexpr int MOST_DEPTH = 64;
    bool Skip(int depth = 0) {
        SkipSpace();
        if (p >= end || depth > MOST_DEPTH)
            return false;
        if (*p == '"') {
            std::string_view raw;
            bool escaped;
            return String(raw, escaped);
        }
        if (*p != '{' && *p != '[') {
            std::string_view raw;
            return Scalar(raw);
        }
        const bool object = *p == '{';
        ++p;
        if (Take(object ? '}' : ']'))
            return true;
        do {
            if (object) {
                std::string_view key;
                bool escaped;
                if (!String(key, escaped) || !Take(':'))
                    return false;
            }
            if (!Skip(depth + 1))
                return false;
        } while (Take(','));
        return Take(object ? '}' : ']');
    }
};

void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string Unescape(std::string_view raw) {
    std::string out;
    for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] != '\\' || k + 1 >= raw.size()) {
            out += raw[k];
            continue;
        }
        const char c = raw[++k];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'u': {
            auto hex4 = [&](size_t at, uint32_t& value) {
                if (at + 4 > raw.size())
                    return false;
                char digits[5] = {raw[at], raw[at + 1], raw[at + 2], raw[at + 3], 0};
                char* stop = nullptr;
                value = static_cast<uint32_t>(std::strtoul(digits, &stop, 16));
                return stop == digits + 4;
            };
            uint32_t code = 0, low = 0;
            if (!hex4(k + 1, code))
                break;
            k += 4;
            if (code >= 0xD800 && code < 0xDC00 && k + 2 < raw.size() && raw[k + 1] == '\\' &&
                raw[k + 2] == 'u' && hex4(k + 3, low) && low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                k += 6;
            }
            AppendUtf8(out, code);
            break;
        }
        default:
            out += c;
            break; // \" \\ \/
        }
    }
    return out;
}

} // namespace

bool ScanRecord(std::string_view line, BoardRecord& r) {
    r.event = r.started = r.ended = r.run = r.host = r.stationId = r.operatorName = r.target =
        r.slot = r.status = r.imageSha256 = r.error = {};
    r.serialGiven = false;
    r.serialNumber = 0;
    r.seconds = 0;
    r.schema = 0;
    r.fileSha256.clear();
    r.owned.clear();
    std::deque<std::string>& owned = r.owned;
    Cursor c{line.data(), line.data() + line.size()};
    if (!c.Take('{'))
        return false;
    auto text = [&](std::string_view& field) {
        std::string_view raw;
        bool escaped = false;
        if (!c.String(raw, escaped))
            return false;
        if (escaped) {
            owned.push_back(Unescape(raw));
            field = owned.back();
        } else {
            field = raw;
        }
        return true;
    };
    if (!c.Take('}')) {
        do {
            std::string_view key;
            bool escaped;
            if (!c.String(key, escaped) || !c.Take(':'))
                return false;
            bool ok = true;
            if (c.Peek('"')) {
                std::string_view* field = key == "event"          ? &r.event
                                          : key == "started"      ? &r.started
                                          : key == "ended"        ? &r.ended
                                          : key == "run"          ? &r.run
                                          : key == "host"         ? &r.host
                                          : key == "station_id"   ? &r.stationId
                                          : key == "operator"     ? &r.operatorName
                                          : key == "target"       ? &r.target
                                          : key == "slot"         ? &r.slot
                                          : key == "status"       ? &r.status
                                          : key == "image_sha256" ? &r.imageSha256
                                          : key == "error"        ? &r.error
                                                                  : nullptr;
                ok = field ? text(*field) : c.Skip();
            } else if (key == "serial_number" || key == "seconds" || key == "schema") {
                std::string_view raw;
                ok = c.Scalar(raw) && raw.size() < 40;
                char number[48] = "";
                if (ok)
                    std::memcpy(number, raw.data(), raw.size());
                char* stop = nullptr;
                if (ok && key == "seconds") {
                    r.seconds = std::strtod(number, &stop);
                } else if (ok && key == "schema") {
                    r.schema = raw.size() <= 9 &&
                                       raw.find_first_not_of("0123456789") == std::string_view::npos
                                   ? std::atoi(number)
                                   : -1;
                } else if (ok && raw.find_first_not_of("0123456789") == std::string_view::npos) {
                    errno = 0;
                    r.serialNumber = std::strtoull(number, &stop, 10);
                    r.serialGiven = errno == 0;
                }
            } else if (key == "files" && c.Peek('[')) {
                c.Take('[');
                if (!c.Take(']')) {
                    do {
                        if (!c.Take('{'))
                            return false;
                        if (c.Take('}'))
                            continue;
                        do {
                            std::string_view name, value;
                            if (!c.String(name, escaped) || !c.Take(':'))
                                return false;
                            if (name == "sha256" && c.Peek('"')) {
                                if (!text(value))
                                    return false;
                                r.fileSha256.push_back(value);
                            } else if (!c.Skip()) {
                                return false;
                            }
                        } while (c.Take(','));
                        if (!c.Take('}'))
                            return false;
                    } while (c.Take(','));
                    ok = c.Take(']');
                }
            } else {
                ok = c.Skip();
            }
            if (!ok)
                return false;
        } while (c.Take(','));
        if (!c.Take('}'))
            return false;
    }
    c.SkipSpace();
    if (c.p != c.end)
        return false;
    return true;
}

bool Selected(const RecordQuery& q, const BoardRecord& r) {
    if (r.event != "result")
        return false;
    if (q.serialGiven && (!r.serialGiven || r.serialNumber != q.serialNumber))
        return false;
    if (!q.target.empty() && r.target != q.target && r.slot != q.target)
        return false;
    if (!q.status.empty() && r.status != q.status)
        return false;
    if (!q.run.empty() && r.run.substr(0, q.run.size()) != q.run)
        return false;
    if (!q.firmware.empty()) {
        auto matches = [&](std::string_view sha) {
            return sha.size() >= q.firmware.size() &&
                   std::equal(q.firmware.begin(), q.firmware.end(), sha.begin(),
                              [](char a, char b) { return a == (b | 0x20); });
        };
        if (!matches(r.imageSha256) &&
            std::none_of(r.fileSha256.begin(), r.fileSha256.end(), matches))
            return false;
    }
    if (q.sinceGiven || q.untilGiven) {
        WallClock::time_point started;
        if (!ParseIsoTime(std::string(r.started), started))
            return false;
        if ((q.sinceGiven && started < q.since) || (q.untilGiven && started >= q.until))
            return false;
    }
    return true;
}

namespace {

// The lines of a file, read in large pieces; a last line without its end is a line too. A file
// in UTF-16 behind its byte-order mark (PowerShell 5.1's "Unicode", as its '>' writes) is read
// as the same text in UTF-8; a UTF-8 mark is the caller's to drop.
class CLineReader {
public:
    explicit CLineReader(FILE* file) : m_file(file), m_buffer(PIECE) {
        char mark[2];
        size_t got = std::fread(mark, 1, sizeof mark, m_file);
        const int order = ByteOrderMark(std::string_view(mark, got));
        if (order == 16 || order == -16) {
            m_utf16 = std::make_unique<CUtf16Decoder>(order > 0);
        } else {
            std::memcpy(m_buffer.data(), mark, got);
            m_end = got;
            m_eof = got < sizeof mark;
        }
    }
    bool Next(std::string_view& line) {
        for (;;) {
            if (const char* at = static_cast<const char*>(
                    std::memchr(m_buffer.data() + m_begin, '\n', m_end - m_begin))) {
                line =
                    std::string_view(m_buffer.data() + m_begin, at - (m_buffer.data() + m_begin));
                m_begin = static_cast<size_t>(at - m_buffer.data()) + 1;
                return true;
            }
            if (m_eof) {
                if (m_begin == m_end)
                    return false;
                line = std::string_view(m_buffer.data() + m_begin, m_end - m_begin);
                m_begin = m_end;
                return true;
            }
            // Keep the part line at the front; grow for a line longer than the buffer.
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
            if (m_end == m_buffer.size())
                m_buffer.resize(m_buffer.size() * 2);
            size_t got = Read(m_buffer.size() - m_end);
            m_end += got;
            if (got == 0)
                m_eof = true;
        }
    }
    bool Failed() const { return std::ferror(m_file) != 0; }

private:
    // Up to room bytes of the file's text, as UTF-8, at the buffer's end; 0 at the file's end.
    size_t Read(size_t room) {
        if (!m_utf16)
            return std::fread(m_buffer.data() + m_end, 1, room, m_file);
        // Each two bytes of UTF-16 give at most three of UTF-8 (four give four).
        while (m_decoded.empty() && !m_rawEnd) {
            std::vector<char> raw(std::max<size_t>(2, room / 3 * 2));
            size_t got = std::fread(raw.data(), 1, raw.size(), m_file);
            m_utf16->Feed(raw.data(), got, m_decoded);
            if (got == 0) {
                m_utf16->Finish(m_decoded);
                m_rawEnd = true;
            }
        }
        size_t taken = std::min(room, m_decoded.size() - m_decodedAt);
        std::memcpy(m_buffer.data() + m_end, m_decoded.data() + m_decodedAt, taken);
        m_decodedAt += taken;
        if (m_decodedAt == m_decoded.size()) {
            m_decoded.clear();
            m_decodedAt = 0;
        }
        return taken;
    }

    static constexpr size_t PIECE = 4 << 20;
    FILE* m_file;
    std::vector<char> m_buffer;
    size_t m_begin = 0, m_end = 0;
    bool m_eof = false;
    std::unique_ptr<CUtf16Decoder> m_utf16; // the file is UTF-16
    std::string m_decoded;                  // decoded and not yet in the buffer
    size_t m_decodedAt = 0;
    bool m_rawEnd = false;
};

} // namespace

void ReadRecords(const RecordQuery& query, CRecordVisitor& visitor) {
    BoardRecord record;
    for (const std::string& path : query.files) {
        std::unique_ptr<FILE, int (*)(FILE*)> file(
            path == "-" ? stdin : std::fopen(path.c_str(), "rb"),
            path == "-" ? [](FILE*) { return 0; } : std::fclose);
        if (!file) {
            visitor.Unreadable(path, errno, true);
            continue;
        }
        CLineReader reader(file.get());
        std::string_view line;
        long number = 0;
        while (reader.Next(line)) {
            ++number;
            // A file that begins with a byte-order mark (Notepad, PowerShell): its first line is
            // a record all the same.
            if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
                line.remove_prefix(3);
            if (line.find_first_not_of(" \t\r") == std::string_view::npos)
                continue;
            if (!ScanRecord(line, record) || record.event.empty()) {
                visitor.Damaged(path, number);
                continue;
            }
            if (record.schema > RECORD_SCHEMA || record.schema < 0) {
                visitor.Newer(path, number, record.schema);
                continue;
            }
            if (Selected(query, record))
                visitor.Record(line.substr(0, line.find_last_not_of("\r") + 1), record);
        }
        if (reader.Failed())
            visitor.Unreadable(path, errno, false);
    }
}

} // namespace tarvel
