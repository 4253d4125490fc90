// Flashes targets through libtarvel from one process, one thread each, all from one firmware
// handle: the wall time and the process's peak resident memory.
//   library_bench FILE TARGET...

#include <tarvel.h>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <vector>

// Loads the firmware once, then gives each target a thread that opens, flashes and closes its own
// device. The exit status is 0 when all targets succeed, 1 when at least one fails, and 2 for
// wrong usage or a file that does not load.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: library_bench FILE TARGET...\n");
        return 2;
    }
    char error[512];
    tarvel_firmware* firmware = nullptr;
    if (tarvel_firmware_load(argv[1], &firmware, error, sizeof error) != TARVEL_OK) {
        std::fprintf(stderr, "library_bench: %s\n", error);
        return 2;
    }
    // Read before a thread starts, so loaded_kib is the peak after loading alone, and its distance
    // from peak_kib is what flashing added.
    struct rusage loaded {};
    getrusage(RUSAGE_SELF, &loaded);
    int targets = argc - 2;
    // Sized before the threads start, so each writes its own element without a lock. A target that
    // does not open keeps the initial error and counts as failed.
    std::vector<tarvel_status> results(targets, TARVEL_ERROR_INTERNAL);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < targets; ++k)
        threads.emplace_back([&, k] {
            tarvel_device* device = nullptr;
            char why[512];
            if (tarvel_open(argv[2 + k], nullptr, &device, why, sizeof why) != TARVEL_OK) {
                std::fprintf(stderr, "library_bench: %s\n", why);
                return;
            }
            results[k] = tarvel_flash(device, firmware, 1, 0, nullptr, nullptr);
            if (results[k] != TARVEL_OK)
                std::fprintf(stderr, "library_bench: %s: %s\n", argv[2 + k],
                             tarvel_device_error(device));
            tarvel_close(device);
        });
    for (std::thread& t : threads)
        t.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    int ok = 0;
    for (tarvel_status s : results)
        ok += s == TARVEL_OK;
    std::printf("boards=%d ok=%d seconds=%.3f peak_kib=%ld loaded_kib=%ld\n", targets, ok, seconds,
                usage.ru_maxrss, loaded.ru_maxrss);
    // Freed after the joins, because every thread passes this handle to tarvel_flash.
    tarvel_firmware_free(firmware);
    return ok == targets ? 0 : 1;
}
