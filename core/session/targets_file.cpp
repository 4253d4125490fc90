/*
 * Turns the text of a targets file into DeviceTarget entries. The file reader loads the bytes up
 * to a limit and hands them to the text parser, which splits each line into words, parses them as
 * link options and appends to the caller's list without clearing it. A bad line does not stop the
 * lines after it, except in UTF-16 text, and the first complaint is the one returned.
 */
#include "core/session/targets_file.h"

#include "core/image/hex_check.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvel {

bool ReadTargetsFile(const std::string& path, std::vector<DeviceTarget>& targets,
                     std::string& error) {
    const std::string empty = path + ": no targets in it";
    std::error_code status;
    // The path is UTF-8 on every system (a Windows path object is wide).
    const std::filesystem::path file(
        std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
    if (std::filesystem::is_directory(file, status)) {
        error = empty + " (it is a directory)";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = empty + " (cannot read it: " + std::strerror(errno) + ")";
        return false;
    }
    // A targets file is a few lines; a file far larger is not one (and /dev/zero never ends).
    constexpr size_t TARGETS_FILE_LIMIT = 1 << 20;
    // One byte more than the limit is asked for, so that a file of 1048576 bytes is accepted and a
    // read of 1048577 shows it is too large without reading the rest.
    std::string text(TARGETS_FILE_LIMIT + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short file sets only eofbit and failbit, so bad() singles out a real read error.
    if (in.bad()) {
        error = empty + " (cannot read it: " + std::strerror(errno) + ")";
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > TARGETS_FILE_LIMIT) {
        error = path + ": not a targets file (larger than 1 MiB)";
        return false;
    }
    return ParseTargetsText(text, path, targets, error);
}

bool ParseTargetsText(const std::string& text, const std::string& path,
                      std::vector<DeviceTarget>& targets, std::string& error) {
    // A byte-order mark (an editor's UTF-8) is no part of the first line.
    std::istringstream in(text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text);
    std::string line;
    std::string firstError;
    size_t found = 0;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string where = path + ":" + std::to_string(number) + ": ";
        auto refuse = [&](const std::string& why) {
            if (firstError.empty())
                firstError = where + why;
        };
        // Tested before the NUL check, since plain letters in UTF-16 contain NUL bytes and would
        // give the less helpful message.
        if (number == 1 && LooksLikeUtf16(text.data(), text.size())) {
            refuse("UTF-16 text, which Notepad can write: save it as UTF-8 or ANSI");
            break;
        }
        if (line.find('\0') != std::string::npos) {
            refuse("a NUL byte: this is not a text line");
            continue;
        }
        std::vector<std::string> tokens;
        std::string why;
        if (!SplitWords(line, tokens, why)) {
            refuse(why);
            continue;
        }
        if (tokens.empty())
            continue;
        DeviceTarget parsed;
        if (!ParseTargetLine(tokens, parsed, why)) {
            refuse(why);
            continue;
        }
        ++found;
        parsed.origin = path + ":" + std::to_string(number);
        // Compared by canonical name, not by spelling; the list may also hold targets the caller
        // put there, which have no origin.
        for (const auto& earlier : targets)
            if (earlier.Name() == parsed.Name()) {
                refuse(
                    parsed.Name() + " is given twice (also " +
                    (earlier.origin.empty() ? std::string("on the command line") : earlier.origin) +
                    ")");
                break;
            }
        targets.push_back(parsed);
    }
    if (!firstError.empty()) {
        error = firstError;
        return false;
    }
    // found counts this text's targets alone, so a file of blank lines fails even when the
    // caller's list was not empty.
    if (found == 0) {
        error = path + ": no targets in it";
        return false;
    }
    return true;
}

} // namespace tarvel
