// SHA-256 on Windows: CNG (bcrypt.dll), part of every Windows since Vista.

#include "core/system/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>

namespace tarvel {

// The provider stays open for the life of the object; the hash handle is replaced at each Finish.
struct CSha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

// With a null buffer and size 0, CNG allocates the hash object's memory itself.
void Begin(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE& hash) {
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256 is not available from this system's CNG");
}

} // namespace

CSha256::CSha256() : m_state(std::make_unique<State>()) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&m_state->algorithm, BCRYPT_SHA256_ALGORITHM,
                                                      nullptr, 0)))
        throw std::runtime_error("SHA-256 is not available from this system's CNG");
    Begin(m_state->algorithm, m_state->hash);
}

CSha256::~CSha256() {
    if (m_state->hash)
        ::BCryptDestroyHash(m_state->hash);
    ::BCryptCloseAlgorithmProvider(m_state->algorithm, 0);
}

void CSha256::Update(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // CNG takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5.
        const ULONG part = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        ::BCryptHashData(m_state->hash, const_cast<PUCHAR>(bytes), part, 0);
        bytes += part;
        size -= part;
    }
}

Sha256Digest CSha256::Finish() {
    Sha256Digest digest{};
    ::BCryptFinishHash(m_state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    ::BCryptDestroyHash(m_state->hash);
    // Cleared before Begin, which may throw; otherwise the destructor would destroy the old handle
    // a second time.
    m_state->hash = nullptr;
    // A finished CNG hash takes no more data, so a new one is created for the next message.
    Begin(m_state->algorithm, m_state->hash);
    return digest;
}

} // namespace tarvel
