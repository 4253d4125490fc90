#pragma once
// Lines for a terminal that never wrap: text cut or shortened to fit the terminal's width
// (console.h tells the width).

#include <cstddef>
#include <string>
#include <vector>

namespace tarvel {

// text cut to at most width columns (one column a character; UTF-8 sequences kept whole).
std::string FitWidth(const std::string& text, size_t width);
// text shortened in the middle to at most width columns, keeping more of its end, where names
// differ most ("serial:...0042A1-if00-port0").
std::string ShortenMiddle(const std::string& text, size_t width);

// Live status lines on standard error (a terminal): lines drawn over the drawn lines drawn
// before (each cleared first); returns how many are drawn now.
int DrawLiveLines(const std::vector<std::string>& lines, int drawn);

} // namespace tarvel
