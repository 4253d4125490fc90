// Benchmarks of the CRC and of building the flash image from a file that covers the whole
// 5 MiB window (327,680 records of 16 bytes).

#include "core/image/hex_source.h"
#include "core/protocol/frame_codec.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarvel;

namespace {

std::string WriteFullWindowFile() {
    std::string path = "/tmp/tarvel-bench-full-" + std::to_string(getpid()) + ".hex";
    FILE* f = std::fopen(path.c_str(), "w");
    unsigned value = 0;
    for (unsigned upper = 0x1D00; upper < 0x1D50; ++upper) {
        unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
        std::fprintf(f, ":02000004%04X%02X\n", upper, (0x100 - (sum & 0xFF)) & 0xFF);
        for (unsigned offset = 0; offset < 0x10000; offset += 16) {
            unsigned s = 16 + (offset >> 8) + (offset & 0xFF);
            std::fprintf(f, ":10%04X00", offset);
            for (int k = 0; k < 16; ++k) {
                unsigned b = (value++ * 2654435761u) >> 24;
                s += b;
                std::fprintf(f, "%02X", b);
            }
            std::fprintf(f, "%02X\n", (0x100 - (s & 0xFF)) & 0xFF);
        }
    }
    std::fputs(":00000001FF\n", f);
    std::fclose(f);
    return path;
}

void BM_Crc16(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>(k * 31);
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc16(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(64)->Arg(4096)->Arg(FLASH_IMAGE_SIZE);

// Loading a file that covers the whole window: one pass that reads, checks and keeps the
// records and computes the image's range and CRC.
void BM_LoadFullWindow(benchmark::State& state) {
    std::string path = WriteFullWindowFile();
    uint32_t length = 0;
    for (auto _ : state) {
        CHexSource source;
        if (!source.LoadPath(path)) {
            state.SkipWithError("cannot load the generated file");
            break;
        }
        length = source.Firmware()->Length();
        benchmark::DoNotOptimize(source.Firmware()->Crc());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadFullWindow)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
