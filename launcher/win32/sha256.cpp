/*
 * Computes a SHA-256 digest through Windows' CNG service: add takes the data in pieces, then hex
 * finishes. If setup leaves `hash` null, add ignores its input and hex returns an empty string,
 * which callers must treat as failure.
 */
#include "launcher/sha256.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>

Sha256::Sha256() {
    if (BCryptOpenAlgorithmProvider(reinterpret_cast<BCRYPT_ALG_HANDLE*>(&algorithm),
                                    BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0) {
        BCryptCreateHash(algorithm, reinterpret_cast<BCRYPT_HASH_HANDLE*>(&hash), nullptr, 0,
                         nullptr, 0, 0);
    }
}

Sha256::~Sha256() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
}

void Sha256::add(const char* bytes, std::uint64_t count) {
    if (!hash) return;
    // The service takes 32-bit lengths; a download chunk is far below that.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes));
    while (count > 0) {
        // 2.5 GiB goes in as 1, 1 and 0.5.
        ULONG piece = static_cast<ULONG>(std::min<std::uint64_t>(count, 0x40000000));
        BCryptHashData(hash, data, piece, 0);
        data += piece;
        count -= piece;
    }
}

std::string Sha256::hex() {
    unsigned char digest[32];
    // Finishing uses up the hash object, so hex is called once, after the last add.
    if (!hash || BCryptFinishHash(hash, digest, sizeof(digest), 0) < 0) return {};
    return hexDigest(digest);
}
