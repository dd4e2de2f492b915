/*
 * Makes P-256 key pairs and signs 32-byte digests through Windows CNG. Keys travel as raw bytes, a
 * 64-byte public half (X then Y) and a 32-byte secret, and each call rebuilds a CNG blob around
 * them or takes one apart. No handle outlives a call, and a failure returns false with the status
 * in the error text.
 */
#include "release/signing_key.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdio>
#include <cstring>

namespace release {
namespace {

// An open ECDSA P-256 provider for the life of one call.
class Provider {
  public:
    // A failed open leaves the handle null; callers test it and use -1 as the status, which
    // errorText prints as 0xffffffff.
    Provider() {
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
            handle = nullptr;
        }
    }
    ~Provider() {
        if (handle) BCryptCloseAlgorithmProvider(handle, 0);
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    BCRYPT_ALG_HANDLE handle = nullptr;
};

std::string errorText(const char* what, long status) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lx", static_cast<unsigned long>(status));
    return std::string(what) + " (CNG status " + code + ")";
}

}  // namespace

bool generateSigningKey(SigningKey& key, std::string& error) {
    Provider provider;
    BCRYPT_KEY_HANDLE pair = nullptr;
    NTSTATUS status = provider.handle ? BCryptGenerateKeyPair(provider.handle, &pair, 256, 0) : -1;
    // A generated pair cannot be used or exported until it is finalized.
    if (status >= 0) status = BCryptFinalizeKeyPair(pair, 0);
    // BCRYPT_ECCPRIVATE_BLOB: the header, X, Y, then the private scalar.
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 96];
    ULONG length = 0;
    if (status >= 0) {
        status =
            BCryptExportKey(pair, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob, sizeof(blob), &length, 0);
    }
    // The key goes before its provider, which closes when the function returns.
    if (pair) BCryptDestroyKey(pair);
    if (status < 0 || length != sizeof(blob)) {
        error = errorText("cannot generate a P-256 key", status);
        return false;
    }
    // Past the header lie 96 bytes: 0 to 63 are X and Y, 64 to 95 the secret.
    const char* bytes = reinterpret_cast<const char*>(blob) + sizeof(BCRYPT_ECCKEY_BLOB);
    key.publicKey.assign(bytes, 64);
    key.secret.assign(bytes + 64, 32);
    SecureZeroMemory(blob, sizeof(blob));
    return true;
}

bool signDigest(const SigningKey& key, const std::string& digest, std::string& signature,
                std::string& error) {
    // The sizes are checked first because the copies below read exactly 64 and 32 bytes.
    if (key.secret.size() != 32 || key.publicKey.size() != 64 || digest.size() != 32) {
        error = "cannot sign: the key is not a usable P-256 key";
        return false;
    }
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 96];
    // 32 is the length in bytes of one coordinate, and so of the scalar too.
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
    std::memcpy(blob, &header, sizeof(header));
    std::memcpy(blob + sizeof(header), key.publicKey.data(), 64);
    std::memcpy(blob + sizeof(header) + 64, key.secret.data(), 32);
    Provider provider;
    BCRYPT_KEY_HANDLE pair = nullptr;
    NTSTATUS status = provider.handle
                          ? BCryptImportKeyPair(provider.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                                &pair, blob, sizeof(blob), 0)
                          : -1;
    // Wiped before the status is looked at, so a failed import leaves no copy of the secret here
    // either.
    SecureZeroMemory(blob, sizeof(blob));
    unsigned char result[64];
    ULONG length = 0;
    if (status >= 0) {
        status = BCryptSignHash(pair, nullptr,
                                reinterpret_cast<PUCHAR>(const_cast<char*>(digest.data())), 32,
                                result, sizeof(result), &length, 0);
    }
    if (pair) BCryptDestroyKey(pair);
    if (status < 0 || length != 64) {
        error = errorText("cannot sign: the key is not a usable P-256 key", status);
        return false;
    }
    // The signature is the raw pair r and s, 32 bytes each, not DER.
    signature.assign(reinterpret_cast<char*>(result), 64);
    return true;
}

}  // namespace release
