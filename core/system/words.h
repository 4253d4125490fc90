#pragma once
// Words as messages show them: quoted, escaped, or the nearest of a few known ones.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

// The UTF-8 character at the start of text (length bytes) into code: its length in bytes, 1 for
// ASCII; 0 when the bytes are no well-formed character (a stray or cut sequence, an overlong
// form, a surrogate).
size_t DecodeUtf8(const char* text, size_t length, uint32_t& code);
// Whether every byte of text belongs to a well-formed UTF-8 character.
bool IsUtf8(std::string_view text);
// The text with each byte that belongs to no well-formed UTF-8 character replaced by U+FFFD,
// as text from outside is written where only UTF-8 may go (JSON, a page, metrics, a terminal).
std::string ValidUtf8(std::string_view text);
// UTF-16 text as a file holds it after its byte-order mark (PowerShell 5.1's "Unicode"), into
// UTF-8, a piece at a time: a character cut between pieces is finished by the next one, and what
// is no UTF-16 (a lone surrogate) becomes U+FFFD.
class CUtf16Decoder {
public:
    explicit CUtf16Decoder(bool littleEndian) : m_little(littleEndian) {}
    void Feed(const char* bytes, size_t count, std::string& out);
    // The end of the text: a unit or character left unfinished becomes U+FFFD.
    void Finish(std::string& out);

private:
    bool m_little;
    int m_byte = -1;     // the first byte of a unit not yet whole, or -1
    uint32_t m_high = 0; // a high surrogate waiting for its low one, or 0
};
// The byte-order mark text begins with: 8 (UTF-8), 16 (UTF-16 little-endian, FF FE), -16
// (big-endian, FE FF) or 0 (none).
int ByteOrderMark(std::string_view text);
// Text read from a file as UTF-8: a UTF-8 mark dropped, UTF-16 behind its mark decoded.
std::string TextAsUtf8(std::string_view text);
// A character that shows nothing where it stands: a no-break, zero-width or other special
// space, a soft hyphen, a direction or joining mark, a byte-order mark, a C1 control.
bool IsInvisibleCharacter(uint32_t code);
// A word as an error quotes it: control bytes, bytes that are no UTF-8 and characters that
// show nothing (no-break and zero-width spaces, a byte-order mark) escaped as \xNN or \uNNNN.
std::string VisibleWord(const std::string& word);
// A word as a targets file line writes it: bare when plain, else in single quotes.
std::string QuoteWord(const std::string& word);
// Words of a line as a POSIX shell splits them: blanks separate words; '...' and "..." quote
// (in "...", a backslash keeps a following " or \\); elsewhere a backslash keeps the next
// character; '#' starting a word begins a comment. False with the reason on an open quote.
bool SplitPosixWords(const std::string& line, std::vector<std::string>& words, std::string& error);
// Words of a line as a Windows program's command line is split (CommandLineToArgvW's rules):
// blanks separate words outside "..."; backslashes are text unless they come before a ", where
// 2n of them give n and the quote opens or closes, and 2n + 1 give n and a quote that is text;
// "" inside quotes is a quote that is text; a quote left open runs to the line's end. '#'
// starting a word outside quotes begins a comment. Never false.
bool SplitWindowsWords(const std::string& line, std::vector<std::string>& words,
                       std::string& error);
// The line split by this system's rules: SplitWindowsWords on Windows, SplitPosixWords
// elsewhere (one backend file per system: words_posix.cpp, words_win32.cpp).
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error);
// How this system splits words, for help texts: "as a POSIX shell does ..." or "as ...".
const char* WordRules();

// The nearest of candidates to word (at most two edits apart), or "".
std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates);

} // namespace tarvel
