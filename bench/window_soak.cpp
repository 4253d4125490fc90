// The updater window, offscreen, through many erase-program-verify cycles against the simulator
// in one process: resident memory and open descriptors at cycle 10 and at the end.
//   window_soak FILE.hex [CYCLES]

#include "app/file_chooser.h"
#include "core/image/hex_source.h"
#include "sim/sim_server.h"
#include "tests/qt_wait.h"
#include "ui/controls.h"
#include "ui/updater_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>

using namespace tarvel;

namespace {

// Reads lines until the one that carries VmRSS. The result stays -1 when the file does not open or
// holds no such line.
long ResidentKib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (status && std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    if (status)
        std::fclose(status);
    return kib;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory stream holds a
// descriptor too and lists itself, so 12 entries mean 11 descriptors.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count - 1; // the listing's own
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_soak FILE.hex [CYCLES]\n");
        return 2;
    }
    // Qt picks its platform plugin while QApplication is constructed, so the variable has to be
    // set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string file = argv[1];
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 200;

    CSimServer sim({}, {});
    std::string error;
    // Port 0 lets the system choose a free port. The dialog gets the chosen one from sim.Port()
    // below.
    if (!sim.Bind("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "window_soak: %s\n", error.c_str());
        return 2;
    }
    sim.Start();

    CUpdaterDlg dialog;
    dialog.Create();
    dialog.show();
    // Presses the real button with a mouse event, so each step runs through the dialog's own
    // handlers.
    auto click = [&](int id) {
        QTest::mouseClick(dynamic_cast<QAbstractButton*>(dialog.GetDlgItem(id)), Qt::LeftButton);
    };
    click(IDC_ETHERNET_ENABLE);
    auto* ip = dynamic_cast<CIpAddressCtrl*>(dialog.GetDlgItem(IDC_IP_ADDRESS));
    const char* octets[] = {"127", "0", "0", "1"};
    for (int k = 0; k < 4; ++k)
        ip->SetOctetText(k, octets[k]);
    dynamic_cast<QLineEdit*>(dialog.GetDlgItem(IDC_UDP_PORT))->setText(QString::number(sim.Port()));
    click(IDC_CONNECT);
    if (!WaitFor([&] { return dialog.DeviceConnected(); }, 10000)) {
        std::fprintf(stderr, "window_soak: the window did not connect\n");
        return 1;
    }
    // Stands in for the file dialog, which would otherwise wait for a user. It has to be set
    // before the load button is pressed.
    CFixedPathChooser chooser(file);
    dialog.Controller().SetFileChooser(&chooser);
    click(IDC_LOAD_HEX);

    long rssAt10 = 0;
    int fdsAt10 = 0;
    int failed = 0;
    auto start = std::chrono::steady_clock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        // The wait below searches the whole log, so text left from the previous cycle would end it
        // at once.
        dialog.ClearLog();
        click(IDC_ERASE_PROGRAM_VERIFY);
        bool ended = WaitFor(
            [&] {
                // "Verification" ends the wait on either verdict, and the test after the wait
                // tells success apart. Its spelling has to match the text the dialog logs.
                return dialog.LogText().find("Verification") != std::string::npos ||
                       dialog.LogText().find("No Response") != std::string::npos;
            },
            60000);
        if (!ended || dialog.LogText().find("Verification successfull") == std::string::npos) {
            ++failed;
            std::fprintf(stderr, "window_soak: cycle %d: %s\n", cycle,
                         ended ? dialog.LogText().c_str() : "no outcome within 60 s");
        }
        // The baseline is taken after ten cycles, so memory claimed during the first ones does not
        // count as growth. The comparison needs a run of at least 10 cycles.
        if (cycle == 10) {
            rssAt10 = ResidentKib();
            fdsAt10 = OpenDescriptors();
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long rssEnd = ResidentKib();
    int fdsEnd = OpenDescriptors();
    click(IDC_CONNECT); // disconnect
    sim.Stop();
    std::printf("window: %d erase-program-verify cycles in %.1f s, %d failed\n", cycles, seconds,
                failed);
    std::printf("window: resident memory %ld KiB at cycle 10, %ld KiB at the end (%+ld KiB)\n",
                rssAt10, rssEnd, rssEnd - rssAt10);
    std::printf("window: open descriptors %d at cycle 10, %d at the end\n", fdsAt10, fdsEnd);
    // Memory may grow by at most 1024 KiB, while the descriptor count must be equal. Growth from
    // 80000 to 80900 KiB passes, 80000 to 81100 does not, and shrinking always passes.
    bool flat = rssEnd - rssAt10 <= 1024 && fdsEnd == fdsAt10;
    return failed == 0 && flat ? 0 : 1;
}
