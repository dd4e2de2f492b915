/*
 * Makes and uses P-256 keys with CNG, which takes and gives them as one block: a header, then X, Y
 * and the private scalar of 32 bytes each. SigningKey keeps the public point and the scalar apart,
 * so generating splits such a block and signing puts one together again. Both erase the block once
 * its content has been handed on.
 */
#include "release/keys/signing_key.h"

#include <cstring>

#include "release/keys/win32/cng.h"

namespace release {

bool generateSigningKey(SigningKey& key, std::string& error) {
    CngProvider provider(BCRYPT_ECDSA_P256_ALGORITHM);
    BCRYPT_KEY_HANDLE pair = nullptr;
    NTSTATUS status = provider.handle ? BCryptGenerateKeyPair(provider.handle, &pair, 256, 0) : -1;
    // A new pair cannot be exported or used until it is finalized.
    if (status >= 0) status = BCryptFinalizeKeyPair(pair, 0);
    // BCRYPT_ECCPRIVATE_BLOB: the header, X, Y, then the private scalar.
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 96];
    ULONG length = 0;
    if (status >= 0) {
        status =
            BCryptExportKey(pair, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob, sizeof(blob), &length, 0);
    }
    if (pair) BCryptDestroyKey(pair);
    if (status < 0 || length != sizeof(blob)) {
        error = cngError("cannot generate a P-256 key", status);
        return false;
    }
    // After the 8-byte header, bytes 8 to 71 are X and Y and bytes 72 to 103 the scalar, 104 in
    // all.
    const char* bytes = reinterpret_cast<const char*>(blob) + sizeof(BCRYPT_ECCKEY_BLOB);
    key.publicKey.assign(bytes, 64);
    key.secret.assign(bytes + 64, 32);
    SecureZeroMemory(blob, sizeof(blob));
    return true;
}

bool signDigest(const SigningKey& key, const std::string& digest, std::string& signature,
                std::string& error) {
    // The copies below take fixed lengths, so shorter strings would be read past their end.
    if (key.secret.size() != 32 || key.publicKey.size() != 64 || digest.size() != 32) {
        error = "cannot sign: the key is not a usable P-256 key";
        return false;
    }
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 96];
    // The magic number tells CNG that this is a private ECDSA P-256 key, and 32 is the length of
    // each of the three numbers.
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
    std::memcpy(blob, &header, sizeof(header));
    std::memcpy(blob + sizeof(header), key.publicKey.data(), 64);
    std::memcpy(blob + sizeof(header) + 64, key.secret.data(), 32);
    CngProvider provider(BCRYPT_ECDSA_P256_ALGORITHM);
    BCRYPT_KEY_HANDLE pair = nullptr;
    NTSTATUS status = provider.handle
                          ? BCryptImportKeyPair(provider.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                                &pair, blob, sizeof(blob), 0)
                          : -1;
    // The imported key has its own copy, so the block is erased at once, whether or not the import
    // worked.
    SecureZeroMemory(blob, sizeof(blob));
    unsigned char result[64];
    ULONG length = 0;
    if (status >= 0) {
        status = BCryptSignHash(pair, nullptr,
                                reinterpret_cast<PUCHAR>(const_cast<char*>(digest.data())), 32,
                                result, sizeof(result), &length, 0);
    }
    // Destroyed on success and failure alike, and before `provider` closes at the end of the
    // function.
    if (pair) BCryptDestroyKey(pair);
    if (status < 0 || length != 64) {
        error = cngError("cannot sign: the key is not a usable P-256 key", status);
        return false;
    }
    // CNG already gives r and s as 32 bytes each, with no DER to take apart.
    signature.assign(reinterpret_cast<char*>(result), 64);
    return true;
}

}  // namespace release
