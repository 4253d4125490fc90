#include "records/run_record.h"

#include "core/system/words.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace tarvel {

bool RecordNameOk(const std::string& name) {
    const bool printable = std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    return !name.empty() && name.size() <= 100 && printable && IsUtf8(name);
}

std::string NewRunId() {
    std::random_device source; // the system's own randomness on every supported system
    std::string id;
    char part[9];
    for (int k = 0; k < 4; ++k) {
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        id += part;
    }
    return id;
}

std::string IsoTime(WallClock::time_point time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()),
                  int(clock.subseconds().count()));
    return text;
}

bool ParseIsoTime(const std::string& text, WallClock::time_point& time) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
        return false;
    size_t at = 10;
    long long fraction = 0;
    int fractionDigits = 0;
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != ' ')
            return false;
        ++at;
        int n = 0;
        if (std::sscanf(text.c_str() + at, "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5)
            return false;
        at += 5;
        if (at < text.size() && text[at] == ':') {
            if (std::sscanf(text.c_str() + at + 1, "%2d%n", &s, &n) != 1 || n != 2)
                return false;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                ++at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                    if (fractionDigits < 9) {
                        fraction = fraction * 10 + (text[at] - '0');
                        ++fractionDigits;
                    }
                    ++at;
                }
                if (fractionDigits == 0)
                    return false;
            }
        }
    }
    int offsetMinutes = 0;
    if (at < text.size()) {
        if (text[at] == 'Z' && at + 1 == text.size()) {
            ++at;
        } else if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 &&
                   text[at + 3] == ':') {
            int oh = 0, om = 0;
            if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59)
                return false;
            offsetMinutes = (text[at] == '+' ? 1 : -1) * (oh * 60 + om);
            at = text.size();
        } else {
            return false;
        }
    }
    const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 60)
        return false;
    while (fractionDigits < 9) {
        fraction *= 10;
        ++fractionDigits;
    }
    // The clock holds about 1678 to 2262: a time before or after it is its first or last instant
    // (a day's margin for the offset and the hours), never a wrapped one.
    const sys_days day0{date};
    if (day0 <= floor<days>(WallClock::time_point::min()) + days{1}) {
        time = WallClock::time_point::min();
        return true;
    }
    if (day0 >= floor<days>(WallClock::time_point::max()) - days{1}) {
        time = WallClock::time_point::max();
        return true;
    }
    const auto point = sys_days{date} + hours{h} + minutes{mi} + seconds{s} +
                       nanoseconds{fraction} - minutes{offsetMinutes};
    time = time_point_cast<WallClock::duration>(point);
    return true;
}

} // namespace tarvel
