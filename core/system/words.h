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
