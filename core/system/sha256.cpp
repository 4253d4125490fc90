/*
 * Hashes one block of memory in a single step and turns a digest into hex.
 */
#include "core/system/sha256.h"

namespace tarvel {

Sha256Digest Sha256Of(const void* data, size_t size) {
    CSha256 hash;
    hash.Update(data, size);
    return hash.Finish();
}

std::string Sha256Text(const Sha256Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(64, '0');
    for (size_t k = 0; k < digest.size(); ++k) {
        // High nibble first: 0xA5 at index 1 puts "a5" at positions 2 and 3.
        text[2 * k] = DIGITS[digest[k] >> 4];
        text[2 * k + 1] = DIGITS[digest[k] & 15];
    }
    return text;
}

} // namespace tarvel
