/*
 * Makes and uses P-256 keys with OpenSSL, turning its big numbers into the fixed-width bytes that
 * SigningKey and signatures hold. Each number passes through fixed32, which gives 32 bytes or an
 * empty string, so the callers detect a failed part by the total length alone.
 */
#include "release/keys/signing_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "launcher/posix/openssl_key.h"

namespace release {
namespace {

using Context = OpenSsl<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Number = OpenSsl<BIGNUM, BN_clear_free>;
using Signature = OpenSsl<ECDSA_SIG, ECDSA_SIG_free>;

// Pads with leading zeros, so the number 1 becomes 31 zero bytes and 01. A number too large for 32
// bytes gives an empty string. The stack copy is erased because it may be the private scalar.
std::string fixed32(const BIGNUM* number) {
    unsigned char bytes[32];
    if (!number || BN_bn2binpad(number, bytes, 32) != 32) return {};
    std::string text(reinterpret_cast<char*>(bytes), 32);
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return text;
}

// OpenSSL allocates the number when handed a null pointer; `owner` then frees it and clears its
// memory.
std::string numberParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return {};
    Number owner(value);
    return fixed32(value);
}

}  // namespace

bool generateSigningKey(SigningKey& key, std::string& error) {
    OpenSslKey generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (generated) {
        key.secret = numberParam(generated.get(), OSSL_PKEY_PARAM_PRIV_KEY);
        key.publicKey = numberParam(generated.get(), OSSL_PKEY_PARAM_EC_PUB_X) +
                        numberParam(generated.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
        // A missing X or Y leaves 32 bytes or none, never 64.
        if (key.secret.size() == 32 && key.publicKey.size() == 64) return true;
    }
    error = "cannot generate a P-256 key with OpenSSL";
    return false;
}

bool signDigest(const SigningKey& key, const std::string& digest, std::string& signature,
                std::string& error) {
    error = "cannot sign with OpenSSL: the key is not a usable P-256 key";
    if (key.secret.size() != 32 || key.publicKey.size() != 64 || digest.size() != 32) return false;
    OpenSslKey pair = p256Key(key.publicKey, key.secret);
    if (!pair) return false;
    Context context(EVP_PKEY_CTX_new(pair.get(), nullptr));
    // The DER form takes at most 72 bytes: two integers of up to 33 bytes, each with 2 bytes of
    // header, and 2 for the sequence.
    unsigned char der[80];
    std::size_t length = sizeof(der);
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), der, &length,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
        return false;
    }
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets one of its own.
    const unsigned char* cursor = der;
    Signature rs(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!rs) return false;
    // DER drops leading zeros, so a 31-byte r is padded back to 32 here and s always starts at
    // byte 32. Both numbers still belong to `rs`.
    signature = fixed32(ECDSA_SIG_get0_r(rs.get())) + fixed32(ECDSA_SIG_get0_s(rs.get()));
    if (signature.size() != 64) return false;
    error.clear();
    return true;
}

}  // namespace release
