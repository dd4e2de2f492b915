// The platform's ECDSA P-256 key operations for signing releases (CNG on Windows, OpenSSL
// libcrypto on Linux), defined by posix/signing_key.cpp and win32/signing_key.cpp. Failures
// come back as false with one line of text.
#pragma once

#include <string>

namespace release {

struct SigningKey {
    std::string secret;     // 32 bytes, big-endian: the private scalar
    std::string publicKey;  // 64 bytes: the point's X then Y, big-endian
};

// A new random key.
bool generateSigningKey(SigningKey& key, std::string& error);

// The 64-byte signature (r then s) of the 32-byte SHA-256 `digest`.
bool signDigest(const SigningKey& key, const std::string& digest, std::string& signature,
                std::string& error);

}  // namespace release
