/*
 * Checks an ECDSA P-256 signature through the Windows CNG library, over a digest the caller has
 * already computed. A provider or key that cannot be opened gives the same false as a signature
 * that does not match.
 */
#include "launcher/ecdsa.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstring>

bool verifyP256(const std::string& publicKey, const std::string& digest,
                const std::string& signature) {
    // The calls below use fixed lengths of 64 and 32 bytes whatever the strings hold, so other
    // sizes must stop here.
    if (publicKey.size() != 64 || digest.size() != 32 || signature.size() != 64) return false;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
        return false;
    }
    // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y.
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    // 32 is the byte length of one coordinate, so X and Y fill the 64 bytes after the header.
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob, &header, sizeof(header));
    std::memcpy(blob + sizeof(header), publicKey.data(), 64);
    BCRYPT_KEY_HANDLE key = nullptr;
    bool valid = false;
    if (BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof(blob),
                            0) >= 0) {
        valid = BCryptVerifySignature(
                    key, nullptr, reinterpret_cast<PUCHAR>(const_cast<char*>(digest.data())), 32,
                    reinterpret_cast<PUCHAR>(const_cast<char*>(signature.data())), 64, 0) == 0;
        BCryptDestroyKey(key);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return valid;
}
