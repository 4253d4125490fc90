#pragma once
// Temporary files for tests: written on construction, removed on destruction.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tarvel {

class CTempFile {
public:
    explicit CTempFile(const std::string& content, const char* suffix = ".hex") {
        char pattern[] = "/tmp/tarvel-test-XXXXXX";
        int fd = mkstemp(pattern);
        m_path = std::string(pattern) + suffix;
        ::close(fd);
        std::rename(pattern, m_path.c_str());
        FILE* f = std::fopen(m_path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    ~CTempFile() { std::remove(m_path.c_str()); }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The whole content of a file ("" when it does not open).
inline std::string ReadFileText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, f))
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// Joins lines with a line feed after each.
inline std::string Lines(std::initializer_list<const char*> lines, const char* end = "\n") {
    std::string text;
    for (const char* line : lines) {
        text += line;
        text += end;
    }
    return text;
}

// An Intel HEX data record line for count bytes at offset, values from next().
template <typename F> std::string DataRecord(uint16_t offset, int count, F next) {
    char text[600];
    int pos = std::snprintf(text, sizeof text, ":%02X%04X00", count, offset);
    unsigned sum = count + (offset >> 8) + (offset & 0xFF);
    for (int k = 0; k < count; ++k) {
        unsigned b = next() & 0xFF;
        sum += b;
        pos += std::snprintf(text + pos, sizeof text - pos, "%02X", b);
    }
    std::snprintf(text + pos, sizeof text - pos, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return text;
}

// A firmware of 512 records of 16 bytes at 0x9D00E000..0x9D00FFFF, its bytes from seed.
inline std::string SmallFirmware(unsigned seed) {
    std::string text = ":020000041D00DD\n";
    unsigned value = seed;
    auto next = [&] { return (value = value * 1103515245u + 12345u) >> 16; };
    for (unsigned offset = 0xE000; offset < 0x10000; offset += 16)
        text += DataRecord(static_cast<uint16_t>(offset), 16, next) + "\n";
    return text + ":00000001FF\n";
}

// 25 data records of 16 bytes at 0x0000..0x018F, each line ended by end (the last one only
// when finalEnd).
inline std::string TwentyFiveRecords(const char* end = "\n", bool finalEnd = true) {
    std::string text;
    for (int k = 0; k < 25; ++k) {
        int v = k;
        text += DataRecord(static_cast<uint16_t>(16 * k), 16, [&] { return v++; });
        if (k < 24 || finalEnd)
            text += end;
    }
    return text;
}

} // namespace tarvel
