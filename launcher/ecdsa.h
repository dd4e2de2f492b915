// ECDSA P-256 verification through the platform's own cryptography (CNG on Windows, OpenSSL
// libcrypto in the Linux port). Stateless; safe on any thread.
#pragma once

#include <string>

// True only when `signature` (64 bytes: r then s, each big-endian) is a valid ECDSA P-256
// signature of the 32-byte SHA-256 `digest` under `publicKey` (64 bytes: the point's X then Y,
// big-endian). False for anything else: wrong lengths, a point off the curve, a wrong signature,
// or a platform that refuses the key.
bool verifyP256(const std::string& publicKey, const std::string& digest,
                const std::string& signature);
