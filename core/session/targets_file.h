#pragma once
// A targets file: the devices a run talks to, one a line, written with the link options as on
// a command line. tarvel-flash --targets, a station and the library's callers read it alike.

#include "core/session/target_word.h"
#include "core/system/words.h"

#include <string>
#include <vector>

namespace tarvel {

// Reads a targets file: one target a line, written as on the command line (words split and
// quoted as the system's command line does, see SplitWords); blank lines and '#' comments allowed.
// False with "FILE:LINE: reason" in error, or "FILE: no targets in it" for a file without a target;
// targets then holds the good lines read.
bool ReadTargetsFile(const std::string& path, std::vector<DeviceTarget>& targets,
                     std::string& error);
// The same for the text of a targets file named name.
bool ParseTargetsText(const std::string& text, const std::string& name,
                      std::vector<DeviceTarget>& targets, std::string& error);

} // namespace tarvel
