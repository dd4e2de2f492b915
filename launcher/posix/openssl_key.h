// P-256 keys as OpenSSL holds them. The launcher's signature check and mirask-release's signing
// (Linux builds) both take a key's raw bytes through here, so the tool signs with exactly the
// key the launcher would check against.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* pointer) const { Free(pointer); }
};
// An OpenSSL object that frees itself.
template <typename T, void (*Free)(T*)>
using OpenSsl = std::unique_ptr<T, OpenSslFree<T, Free>>;

using OpenSslKey = OpenSsl<EVP_PKEY, EVP_PKEY_free>;

// The P-256 key with the point `publicKey` (64 bytes: X then Y, big-endian) and, unless `secret`
// is empty, the private scalar `secret` (32 bytes, big-endian). Null when OpenSSL refuses them,
// as for a point off the curve. The two halves are not checked against each other.
OpenSslKey p256Key(const std::string& publicKey, const std::string& secret = {});
