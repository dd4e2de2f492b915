/*
 * Makes P-256 key pairs and signs 32-byte digests with OpenSSL. Keys and signatures pass in and
 * out as raw big-endian strings: 32 bytes for the secret, 64 for the public key (X, then Y) and 64
 * for a signature (r, then s). Generating turns an OpenSSL key into these strings; signing
 * rebuilds the OpenSSL key from them, signs, and unpacks the DER result. The helpers report
 * failure as an empty string or a null pointer, which the two public functions detect by checking
 * sizes and pointers.
 */
#include "release/signing_key.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace release {
namespace {

// Lets unique_ptr own OpenSSL objects through their own free functions. Number uses BN_clear_free,
// which wipes the value first, as it may be a secret.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Context = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using Builder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Pads with zeros on the left, so the number 1 becomes 31 zero bytes and then 0x01. A null number,
// or one that needs more than 32 bytes, gives an empty string.
std::string fixed32(const BIGNUM* number) {
    unsigned char bytes[32];
    if (!number || BN_bn2binpad(number, bytes, 32) != 32) return {};
    std::string text(reinterpret_cast<char*>(bytes), 32);
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return text;
}

std::string numberParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return {};
    // OpenSSL allocated the number because value was null, so it has to be freed here.
    Number owner(value);
    return fixed32(value);
}

// The key as OpenSSL holds it, from its two halves.
Key keyPairOf(const SigningKey& key) {
    // 0x04 marks an uncompressed point, which makes 65 bytes with X and Y.
    const std::string point = "\x04" + key.publicKey;
    Number secret(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.secret.data()),
                            static_cast<int>(key.secret.size()), nullptr));
    Builder builder(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to secret and point rather than copies, so both must live until
    // OSSL_PARAM_BLD_to_param has run.
    if (!secret || !builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                        0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        return nullptr;
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    Context context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* result = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &result, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return nullptr;
    }
    return Key(result);
}

}  // namespace

bool generateSigningKey(SigningKey& key, std::string& error) {
    Key generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (generated) {
        key.secret = numberParam(generated.get(), OSSL_PKEY_PARAM_PRIV_KEY);
        key.publicKey = numberParam(generated.get(), OSSL_PKEY_PARAM_EC_PUB_X) +
                        numberParam(generated.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
        // A part that could not be read is empty and makes a size wrong. The key may then be
        // partly overwritten although the result is false.
        if (key.secret.size() == 32 && key.publicKey.size() == 64) return true;
    }
    error = "cannot generate a P-256 key with OpenSSL";
    return false;
}

bool signDigest(const SigningKey& key, const std::string& digest, std::string& signature,
                std::string& error) {
    // Set first and cleared only on success, so the early returns need not set it.
    error = "cannot sign with OpenSSL: the key is not a usable P-256 key";
    if (key.secret.size() != 32 || key.publicKey.size() != 64 || digest.size() != 32) return false;
    Key pair = keyPairOf(key);
    if (!pair) return false;
    Context context(EVP_PKEY_CTX_new(pair.get(), nullptr));
    // A P-256 signature in DER takes at most 72 bytes: 2 for the sequence and 2 + 33 for each of
    // two numbers. length goes in as the room and comes back as the size used.
    unsigned char der[80];
    std::size_t length = sizeof(der);
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), der, &length,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
        return false;
    }
    const unsigned char* cursor = der;
    Signature rs(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!rs) return false;
    // DER numbers vary in length, so both are padded to 32 bytes. The numbers still belong to rs.
    signature = fixed32(ECDSA_SIG_get0_r(rs.get())) + fixed32(ECDSA_SIG_get0_s(rs.get()));
    if (signature.size() != 64) return false;
    error.clear();
    return true;
}

}  // namespace release
