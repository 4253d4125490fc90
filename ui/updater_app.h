#pragma once

namespace tarvel {
// CUpdaterApp: starts the updater, runs the main window modally and ends when it closes.

class CUpdaterApp {
public:
    // Runs the main window; returns false, as there is nothing to run after it.
    bool InitInstance();
};

} // namespace tarvel
