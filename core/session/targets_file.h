#pragma once
// A targets file: the devices a run talks to, one a line, written with the link options as on
// a command line. tarvel-flash --targets, a station and the library's callers read it alike.

#include "core/session/target_word.h"

#include <string>
#include <vector>

namespace tarvel {

// Reads a targets file: one target a line, written as on the command line (words split and
// quoted as a shell does); blank lines and '#' comments allowed. False with "FILE:LINE: reason"
// in error, or "FILE: no targets in it" for a file without a target; targets then holds the
// good lines read.
bool ReadTargetsFile(const std::string& path, std::vector<DeviceTarget>& targets,
                     std::string& error);
// The same for the text of a targets file named name.
bool ParseTargetsText(const std::string& text, const std::string& name,
                      std::vector<DeviceTarget>& targets, std::string& error);

// Splits a line into words as a targets file line is split (blanks separate words; '...' and
// "..." quote; a backslash keeps the next character; '#' starting a word begins a comment).
// False with the reason on an open quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

} // namespace tarvel
