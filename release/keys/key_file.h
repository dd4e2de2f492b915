// Private key files at rest: the one loader that publish --sign, sign and trust read their key
// through, and the encryption keygen --encrypt writes. A key file may be encrypted (PKCS#8 with
// PBES2); its passphrase comes from MIRASK_KEY_PASSPHRASE or, when standard input is a
// terminal, from a prompt on standard error. Passphrases and the keys derived from them are
// wiped after use and never printed.
#pragma once

#include <cstdint>
#include <string>

#include "release/keys/signing_key.h"

namespace release {

inline constexpr const char* passphraseVariable = "MIRASK_KEY_PASSPHRASE";

// The largest key file read.
inline constexpr std::size_t keyFileLimit = 65536;

// The PBKDF2 iterations of a key keygen encrypts.
inline constexpr std::uint32_t newKeyIterations = 600000;

// A passphrase or another secret text, wiped when it goes.
struct Secret {
    Secret() = default;
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    std::string text;
};

// Reads the P-256 private key of the file `keyFile` (UTF-8 name): at most keyFileLimit bytes;
// on Linux refused when its group or others may read or write it; decrypted when it is
// encrypted. False with one line in `problem` that names the file and what is wrong.
bool loadSigningKey(const std::string& keyFile, SigningKey& key, std::string& problem);

// The passphrase for the new encrypted key file `keyFile`: MIRASK_KEY_PASSPHRASE, or asked
// twice on the terminal. False with one line when there is none, the two differ or it is empty.
bool newPassphrase(const std::string& keyFile, Secret& passphrase, std::string& problem);

// The PEM text of `key` encrypted with `passphrase`: PBES2 with PBKDF2-HMAC-SHA256 (a random
// 16-byte salt, `iterations`) and AES-256-CBC (a random IV), as OpenSSL reads it.
bool encryptedKeyText(const SigningKey& key, const std::string& passphrase,
                      std::uint32_t iterations, std::string& pem, std::string& error);

}  // namespace release
