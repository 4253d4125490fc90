#pragma once
// SHA-256, by the system's own library: nettle on POSIX, CNG (bcrypt.dll) on Windows. A
// firmware file and a board's image are told apart by it where a CRC-16 cannot.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvel {

using Sha256Digest = std::array<uint8_t, 32>;

class CSha256 {
public:
    CSha256();
    ~CSha256();
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;
    void Update(const void* data, size_t size);
    // The digest of everything given; the object starts anew afterwards.
    Sha256Digest Finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The digest of size bytes.
Sha256Digest Sha256Of(const void* data, size_t size);
// 64 lowercase hex digits.
std::string Sha256Text(const Sha256Digest& digest);

} // namespace tarvel
