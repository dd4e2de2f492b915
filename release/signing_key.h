// The platform's ECDSA P-256 key operations for signing releases (CNG on Windows, OpenSSL
// libcrypto on Linux), defined by posix/signing_key.cpp and win32/signing_key.cpp, and the one
// way a private key reaches the disk. Failures come back as false with one line of text.
#pragma once

#include <filesystem>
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

enum class NewFile { written, exists, failed };

// Writes `text` as a new file that only its owner may read (mode 0600 on Linux), whole or not
// at all: through a temporary file that is linked to `path` only when `path` does not exist.
// Never replaces a file: `exists` when `path` is taken.
NewFile writeNewPrivateFile(const std::filesystem::path& path, const std::string& text,
                            std::string& error);

}  // namespace release
