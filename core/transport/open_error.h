#pragma once
// Why a link did not open, as a value the same on every system: a kind a program can act on,
// and the system's own words. Each backend classifies its system's errors; the window shows
// the link's own report in a message box (text, caption, icon, as the link words it), and the
// command line builds its cause-and-remedy line from this value.

#include <string>

namespace tarvel {

enum class OpenFailure {
    None,         // it opened
    NotFound,     // no such device or port here
    InUse,        // another program holds it
    NoPermission, // the user may not open it
    NotAPort,     // it exists but is no serial port (or no device of the kind)
    Settings,     // it opened but refused the settings (a serial rate)
    Unavailable,  // the system's support for the link is missing (a library)
    Other,
};

struct LinkOpenError {
    OpenFailure kind = OpenFailure::None;
    std::string device;         // the port or node concerned, "" when none was found
    std::string message;        // the system's own words ("Permission denied"), "" when it has none
    std::string shown;          // the link's own report to the user ("Not able to open com port!")
    std::string shownCaption{}; // its caption; "" for the system's default
    bool shownAsError = false;  // told with the error icon
};

} // namespace tarvel
