/*
 * Computes SHA-256 with OpenSSL's EVP calls: the constructor starts a context, add feeds it in as
 * many pieces as come, and hex ends it. A null `hash` marks a failed start: add then does nothing
 * and hex returns an empty string.
 */
#include "launcher/sha256.h"

#include <openssl/evp.h>

// `algorithm` holds the digest description, `hash` the running context.
Sha256::Sha256() {
    const EVP_MD* md = EVP_sha256();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context && EVP_DigestInit_ex(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        context = nullptr;
    }
    algorithm = const_cast<EVP_MD*>(md);
    hash = context;
}

Sha256::~Sha256() {
    if (hash) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(hash));
}

void Sha256::add(const char* bytes, std::uint64_t count) {
    if (hash) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash), bytes, count);
}

std::string Sha256::hex() {
    unsigned char digest[32];
    unsigned int length = 0;
    // Finalizing ends the context, so hex is for one call, after the last add.
    if (!hash || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(hash), digest, &length) != 1 ||
        length != 32) {
        return {};
    }
    return hexDigest(digest);
}
