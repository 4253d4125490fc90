// Writes a generated Intel HEX firmware for the benchmarks.
//   make_hex OUT BYTES [RECORD_BYTES]
// BYTES of pseudo-random data from physical address 0x1D000000 (device 0x9D000000) in records
// of RECORD_BYTES (default 16), with an extended linear address record at every 64 KiB page.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_hex OUT BYTES [RECORD_BYTES]\n");
        return 2;
    }
    unsigned long total = std::strtoul(argv[2], nullptr, 0);
    unsigned width = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0)) : 16;
    if (total == 0 || total > 0x500000 || width == 0 || width > 255 || 0x10000 % width != 0) {
        std::fprintf(stderr, "make_hex: BYTES 1..0x500000, RECORD_BYTES dividing 65536\n");
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 2;
    }
    uint64_t value = 12345; // 64 bits wherever it is built: the same file on every system
    unsigned page = 0xFFFFFFFF;
    for (unsigned long at = 0; at < total; at += width) {
        unsigned long address = 0x1D000000UL + at;
        if ((address >> 16) != page) {
            page = static_cast<unsigned>(address >> 16);
            unsigned sum = 2 + 4 + (page >> 8) + (page & 0xFF);
            std::fprintf(out, ":02000004%04X%02X\n", page, (0x100 - (sum & 0xFF)) & 0xFF);
        }
        unsigned count = static_cast<unsigned>(total - at < width ? total - at : width);
        unsigned offset = static_cast<unsigned>(address & 0xFFFF);
        unsigned sum = count + (offset >> 8) + (offset & 0xFF);
        std::fprintf(out, ":%02X%04X00", count, offset);
        for (unsigned k = 0; k < count; ++k) {
            value = value * 6364136223846793005ULL + 1442695040888963407ULL;
            unsigned b = static_cast<unsigned>(value >> 56);
            sum += b;
            std::fprintf(out, "%02X", b);
        }
        std::fprintf(out, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    }
    std::fputs(":00000001FF\n", out);
    return std::fclose(out) == 0 ? 0 : 2;
}
