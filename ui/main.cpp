// tarvel-update: the updater window.

#include "tarvel_version.h"
#include "ui/app_icon.h"
#include "ui/updater_app.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvel {

namespace {

// The text that --help prints to standard output; the message for an unknown argument points here.
constexpr const char* USAGE =
    "Usage: tarvel-update [--version] [--help] [--write-icon FILE.png]\n"
    "\n"
    "The Tarvel FW Update window: connect to the device's bootloader, load an Intel HEX file,\n"
    "erase, program and verify the flash, and start the application. To use the simulator,\n"
    "run 'tarvel-sim --port 6234', tick the Ethernet \"Enable\" box, type 127.0.0.1 and the\n"
    "port, and press Connect. The About box is in the window's context menu (right click).\n";

} // namespace

} // namespace tarvel

using namespace tarvel;

// Arguments are dealt with before the display check and before Qt starts; only a run without
// arguments opens the window. The exit status is 0, or 2 for a bad argument, an icon that cannot
// be written or a missing display.
int main(int argc, char** argv) {
    // Each path through the body returns, so only the first argument counts: "--version --help"
    // prints just the version.
    for (int k = 1; k < argc; ++k) {
        if (!std::strcmp(argv[k], "--help") || !std::strcmp(argv[k], "-h")) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (!std::strcmp(argv[k], "--version")) {
            std::puts("Tarvel FW Update " TARVEL_VERSION " (version " TARVEL_FILE_VERSION ")");
            return 0;
        }
        // Without a file name after it, --write-icon fails this test and is reported as an unknown
        // argument.
        if (!std::strcmp(argv[k], "--write-icon") && k + 1 < argc) {
            if (!AppIconImage().save(QString::fromLocal8Bit(argv[k + 1]), "PNG")) {
                std::fprintf(stderr, "tarvel-update: cannot write '%s'\n", argv[k + 1]);
                return 2;
            }
            return 0;
        }
        std::fprintf(stderr, "tarvel-update: unknown argument '%s' (see --help)\n", argv[k]);
        return 2;
    }
    // Without a display Qt would abort; say so in one line instead.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") &&
        !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "tarvel-update: no display (DISPLAY or WAYLAND_DISPLAY is not set); "
                             "use tarvel-flash on a console\n");
        return 2;
    }
    // Qt needs the application object before the first widget; declared ahead of app, it also
    // outlives it.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarvel-update"));
    QApplication::setApplicationVersion(QStringLiteral(TARVEL_VERSION));
    QApplication::setWindowIcon(AppIcon());
    CUpdaterApp app;
    // Blocks until the window closes.
    app.InitInstance();
    return 0;
}
