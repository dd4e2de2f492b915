// What private key files ask of the platform: reading one that nobody else may read, and the
// steps of password-based encryption done by the platform's cryptography (OpenSSL libcrypto on
// Linux, CNG on Windows). Defined by posix/key_platform.cpp and win32/key_platform.cpp. Failures
// come back as false with one line of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "release/keys/key_pem.h"

namespace release {

// The file `name` (UTF-8), at most `limit` bytes. On Linux a file that its group or others may
// read or write is refused, judged by the mode of the file opened, so a rename in between cannot
// slip another file past the check.
bool readKeyFile(const std::string& name, std::size_t limit, std::string& text,
                 std::string& problem);

// PBKDF2 (RFC 8018) of the bytes of `passphrase` and `salt`: `length` bytes into `key`.
bool pbkdf2(const std::string& passphrase, const std::string& salt, std::uint32_t iterations,
            EncryptedKey::Prf prf, std::size_t length, std::string& key, std::string& error);

// AES in CBC mode, without padding: `in` is whole 16-byte blocks, `key` 16, 24 or 32 bytes,
// `iv` 16 bytes. `out` gets as many bytes as `in`.
bool aesCbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& in,
            std::string& out, std::string& error);

// `count` bytes from the platform's random generator.
bool randomBytes(std::size_t count, std::string& bytes, std::string& error);

// Overwrites `secret` with zeros (a write the compiler keeps), then empties it.
void wipe(std::string& secret);

}  // namespace release
