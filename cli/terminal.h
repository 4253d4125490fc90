#pragma once
// Lines for a terminal that never wrap: the terminal's width, and text cut or shortened to fit.

#include <cstddef>
#include <string>

namespace tarvel {

// The columns of the terminal on fd, read anew on every call (so a resize counts at once); 80
// when fd is no terminal or does not say.
size_t TerminalColumns(int fd);
// text cut to at most width columns (one column a character; UTF-8 sequences kept whole).
std::string FitWidth(const std::string& text, size_t width);
// text shortened in the middle to at most width columns, keeping more of its end, where names
// differ most ("serial:...0042A1-if00-port0").
std::string ShortenMiddle(const std::string& text, size_t width);

} // namespace tarvel
