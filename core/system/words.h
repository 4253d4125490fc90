#pragma once
// Words as messages show them: quoted, escaped, or the nearest of a few known ones.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

// The UTF-8 character at the start of text (length bytes) into code: its length in bytes, 1 for
// ASCII; 0 when the bytes are no well-formed character (a stray or cut sequence, an overlong
// form, a surrogate).
size_t DecodeUtf8(const char* text, size_t length, uint32_t& code);
// A word as an error quotes it: control bytes, bytes that are no UTF-8 and characters that
// show nothing (no-break and zero-width spaces, a byte-order mark) escaped as \xNN or \uNNNN.
std::string VisibleWord(const std::string& word);
// A word as a targets file line writes it: bare when plain, else in single quotes.
std::string QuoteWord(const std::string& word);
// The nearest of candidates to word (at most two edits apart), or "".
std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates);

} // namespace tarvel
