#include "core/system/words.h"

#include <algorithm>
#include <cstdio>

namespace tarvel {

// Traced on E2 82 AC: the lead keeps 2, the next byte makes it 0x82, the last 0x20AC, and 3 is
// returned. When the result is 0, code is left as it was.
size_t DecodeUtf8(const char* text, size_t length, uint32_t& code) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (length == 0)
        return 0;
    unsigned lead = p[0];
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they
    // count as no lead, as does a stray continuation byte.
    size_t more = lead >= 0xF0 && lead <= 0xF4   ? 3
                  : lead >= 0xE0 && lead <= 0xEF ? 2
                  : lead >= 0xC2 && lead <= 0xDF ? 1
                                                 : 0;
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // length.
    if (more == 0 || more >= length)
        return 0;
    uint32_t value = more == 3 ? lead & 0x07 : more == 2 ? lead & 0x0F : lead & 0x1F;
    for (size_t j = 1; j <= more; ++j) {
        if ((p[j] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (p[j] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if ((more == 2 && value < 0x800) || (more == 3 && value < 0x10000) ||
        (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return 0;
    code = value;
    return more + 1;
}

bool IsUtf8(std::string_view text) {
    uint32_t code = 0;
    for (size_t k = 0; k < text.size();) {
        size_t n = DecodeUtf8(text.data() + k, text.size() - k, code);
        if (n == 0)
            return false;
        k += n;
    }
    return true;
}

std::string ValidUtf8(std::string_view text) {
    if (IsUtf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    uint32_t code = 0;
    for (size_t k = 0; k < text.size();) {
        size_t n = DecodeUtf8(text.data() + k, text.size() - k, code);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++k;
        } else {
            out.append(text.data() + k, n);
            k += n;
        }
    }
    return out;
}

namespace {

void AppendUtf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

constexpr uint32_t REPLACEMENT = 0xFFFD;

} // namespace

void CUtf16Decoder::Feed(const char* bytes, size_t count, std::string& out) {
    for (size_t k = 0; k < count; ++k) {
        const unsigned byte = static_cast<unsigned char>(bytes[k]);
        if (m_byte < 0) {
            m_byte = static_cast<int>(byte);
            continue;
        }
        const uint32_t unit = m_little ? (byte << 8 | static_cast<unsigned>(m_byte))
                                       : (static_cast<unsigned>(m_byte) << 8 | byte);
        m_byte = -1;
        if (m_high) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                AppendUtf8(0x10000 + ((m_high - 0xD800) << 10) + (unit - 0xDC00), out);
                m_high = 0;
                continue;
            }
            AppendUtf8(REPLACEMENT, out);
            m_high = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            m_high = unit;
        else
            AppendUtf8(unit >= 0xDC00 && unit <= 0xDFFF ? REPLACEMENT : unit, out);
    }
}

void CUtf16Decoder::Finish(std::string& out) {
    if (m_high || m_byte >= 0)
        AppendUtf8(REPLACEMENT, out);
    m_high = 0;
    m_byte = -1;
}

int ByteOrderMark(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return 8;
    if (text.substr(0, 2) == "\xFF\xFE")
        return 16;
    if (text.substr(0, 2) == "\xFE\xFF")
        return -16;
    return 0;
}

std::string TextAsUtf8(std::string_view text) {
    const int mark = ByteOrderMark(text);
    if (mark == 8)
        return std::string(text.substr(3));
    if (mark == 0)
        return std::string(text);
    std::string out;
    CUtf16Decoder decoder(mark > 0);
    decoder.Feed(text.data() + 2, text.size() - 2, out);
    decoder.Finish(out);
    return out;
}

std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates) {
    // Optimal string alignment distance: insertions, deletions, substitutions and swaps of
    // neighbours each count one.
    auto distance = [](const std::string& a, const std::string& b) {
        // d[i][j] is the number of edits between the first i characters of a and the first j of b.
        // Row 0 and column 0 are pure insertions and deletions.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i)
            d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j)
            d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j) {
                size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                // A swap of neighbours costs one instead of two substitutions: for "prot" and
                // "port", d[3][3] becomes d[1][1] + 1 = 1.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[a.size()][b.size()];
    };
    std::string best;
    // Starting at 3 admits distances 0 to 2 only, and the strict comparison keeps the earlier
    // candidate on a tie.
    size_t bestDistance = 3;
    for (const auto& candidate : candidates) {
        size_t dist = distance(word, candidate);
        // The distance must also be below the word's length; otherwise "ab" would match any
        // two-letter candidate by replacing both letters. An empty word matches nothing.
        if (dist < bestDistance && dist < word.size()) {
            best = candidate;
            bestDistance = dist;
        }
    }
    return best;
}

bool IsInvisibleCharacter(uint32_t code) {
    return code == 0xA0 || code == 0xAD || (code >= 0x2000 && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202F) || (code >= 0x205F && code <= 0x2064) ||
           code == 0x3000 || code == 0xFEFF || (code >= 0x80 && code < 0xA0);
}

std::string VisibleWord(const std::string& word) {
    std::string out;
    char escape[16];
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    size_t n = word.size();
    for (size_t k = 0; k < n;) {
        unsigned c = p[k];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++k;
            continue;
        }
        // A UTF-8 character: shown as it is unless it is a blank or a mark that shows nothing.
        uint32_t code = 0;
        size_t bytes = c < 0x80 ? 0 : DecodeUtf8(word.data() + k, n - k, code);
        if (bytes == 0) { // a control byte, or no character
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
            ++k;
            continue;
        }
        if (IsInvisibleCharacter(code)) {
            std::snprintf(escape, sizeof escape, "\\u%04X", code);
            out += escape;
        } else {
            out.append(word, k, bytes);
        }
        k += bytes;
    }
    return out;
}

std::string QuoteWord(const std::string& word) {
    // An empty word needs quotes, or it would vanish from the line. A backslash forces them
    // because it would otherwise escape the next character.
    bool plain = !word.empty() && word.find_first_of(" \t\r'\"\\#") == std::string::npos;
    if (plain)
        return word;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so they are closed, an escaped quote is
    // written and they open again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// On failure the words completed before the open quote stay in the list, so the result must be
// checked before words is used.
bool SplitPosixWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    std::string word;
    bool inWord = false;
    for (size_t k = 0; k < line.size(); ++k) {
        char c = line[k];
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == '\'' || c == '"') {
            size_t close = k + 1;
            for (; close < line.size() && line[close] != c; ++close) {
                // Stepping over the backslash here adds the escaped character without testing it
                // as the closing quote. Before any other character the backslash is text, so "a\n"
                // keeps both characters.
                if (c == '"' && line[close] == '\\' && close + 1 < line.size() &&
                    (line[close + 1] == '"' || line[close + 1] == '\\'))
                    ++close;
                word += line[close];
            }
            if (close >= line.size()) {
                error = std::string("a quote ") + c + " is not closed";
                return false;
            }
            // k rests on the closing quote and the word stays open, so a'b c'd is the single word
            // "ab cd".
            k = close;
            inWord = true;
        } else if (c == '\\' && k + 1 < line.size()) {
            word += line[++k];
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return true;
}

bool SplitWindowsWords(const std::string& line, std::vector<std::string>& words, std::string&) {
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t k = 0; k < line.size(); ++k) {
        char c = line[k];
        if (c == '\\') {
            // The whole run is counted first because its meaning depends on what follows it. With
            // two backslashes before a quote, one is added and k stops on the last of them, so the
            // next round sees the quote. With three, one and a quote are added and k stops on that
            // quote, which then cannot toggle.
            size_t n = 0;
            while (k + n < line.size() && line[k + n] == '\\')
                ++n;
            if (k + n < line.size() && line[k + n] == '"') {
                word.append(n / 2, '\\'); // 2n backslashes: n, and the quote toggles
                if (n % 2 == 1) {
                    word += '"'; // 2n + 1: n, and a quote that is text
                    k += n;
                } else {
                    k += n - 1;
                }
            } else {
                word.append(n, '\\'); // not before a quote: every one is text
                k += n - 1;
            }
            inWord = true;
        } else if (c == '"') {
            // Traced on "a""b": the doubled quote adds one quote and the text stays quoted, giving
            // a"b. An empty "" only opens and closes, and leaves an empty word.
            if (quoted && k + 1 < line.size() && line[k + 1] == '"') {
                word += '"'; // "" inside quotes: a quote that is text
                ++k;
            } else {
                quoted = !quoted;
            }
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord && !quoted) {
            break;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return true;
}

} // namespace tarvel
