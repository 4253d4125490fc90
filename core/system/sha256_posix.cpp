// SHA-256 on POSIX: nettle, which every Debian system has (apt's TLS library uses it).

#include "core/system/sha256.h"

#include <nettle/sha2.h>

namespace tarvel {

struct CSha256::State {
    sha256_ctx context;
};

CSha256::CSha256() : m_state(std::make_unique<State>()) {
    sha256_init(&m_state->context);
}

CSha256::~CSha256() = default;

void CSha256::Update(const void* data, size_t size) {
    sha256_update(&m_state->context, size, static_cast<const uint8_t*>(data));
}

Sha256Digest CSha256::Finish() {
    Sha256Digest digest{};
    sha256_digest(&m_state->context, digest.size(), digest.data()); // also starts anew
    return digest;
}

} // namespace tarvel
