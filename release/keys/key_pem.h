// The private key file's text: PEM around the DER of a P-256 key. Written here rather than by
// the platform's cryptography so that the file is the same on Windows and Linux and OpenSSL's
// own tools read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "release/keys/signing_key.h"

namespace release {

// The PEM text of `key`: a PKCS#8 "PRIVATE KEY", as OpenSSL writes one.
std::string privateKeyPem(const SigningKey& key);

// Reads an unencrypted P-256 private key in PEM form, PKCS#8 ("PRIVATE KEY") or SEC1
// ("EC PRIVATE KEY"), that holds its public key. False with a lowercase reason otherwise.
bool parsePrivateKeyPem(const std::string& text, SigningKey& key, std::string& reason);

// The DER of the PKCS#8 PrivateKeyInfo of `key`: what an encrypted key file encrypts.
std::string privateKeyInfo(const SigningKey& key);

// Reads a PKCS#8 PrivateKeyInfo (DER) of a P-256 key, as decrypted from an encrypted key file.
// False with a lowercase reason for a key that is not usable here, and with an empty reason
// for bytes that are no PrivateKeyInfo at all (what a wrong passphrase decrypts to).
bool parsePrivateKeyInfo(std::string_view der, SigningKey& key, std::string& reason);

// An "ENCRYPTED PRIVATE KEY" (PKCS#8) under PBES2 (RFC 8018): a key from the passphrase by
// PBKDF2, which encrypts the PrivateKeyInfo with AES in CBC mode, PKCS#7 padded.
struct EncryptedKey {
    enum class Prf { hmacSha1, hmacSha256 };
    std::string salt;
    std::uint32_t iterations = 0;  // 1 to 2^31 - 1
    Prf prf = Prf::hmacSha256;
    std::size_t keyLength = 0;  // 16, 24 or 32 bytes: AES-128, -192 or -256
    std::string iv;             // 16 bytes
    std::string data;           // whole 16-byte blocks
};

// What the PEM text of a private key says of its encryption: `none` (parsePrivateKeyPem reads
// it), `pbes2` with `encrypted` filled, or `refused` with a lowercase reason: another scheme
// (OpenSSL's older "Proc-Type: 4,ENCRYPTED" headers, PKCS#12 and PKCS#5 v1 schemes, other
// ciphers or PRFs), or a malformed encrypted key.
enum class Encryption { none, pbes2, refused };
Encryption parseEncryptedKeyPem(const std::string& text, EncryptedKey& encrypted,
                                std::string& reason);

// The PEM text of `encrypted`, as parseEncryptedKeyPem and OpenSSL read it.
std::string encryptedKeyPem(const EncryptedKey& encrypted);

}  // namespace release
