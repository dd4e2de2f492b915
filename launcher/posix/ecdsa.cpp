/*
 * Builds P-256 key objects for OpenSSL and checks ECDSA signatures with them. Raw fixed-width
 * bytes come in, and each function translates them into what OpenSSL takes: a parameter list for
 * the key, DER for the signature. The verifier asks the key builder for a public key by passing no
 * secret. A failure inside OpenSSL ends as a null key or as false, with no reason given.
 */
#include "launcher/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "launcher/posix/openssl_key.h"

namespace {

using Context = OpenSsl<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Signature = OpenSsl<ECDSA_SIG, ECDSA_SIG_free>;

}  // namespace

OpenSslKey p256Key(const std::string& publicKey, const std::string& secret) {
    const std::string point = "\x04" + publicKey;  // uncompressed form
    OpenSsl<BIGNUM, BN_clear_free> scalar(
        secret.empty() ? nullptr
                       : BN_bin2bn(reinterpret_cast<const unsigned char*>(secret.data()),
                                   static_cast<int>(secret.size()), nullptr));
    OpenSsl<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> builder(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to `scalar` and `point` until OSSL_PARAM_BLD_to_param copies
    // their content, so both must outlive that call.
    if ((!secret.empty() && !scalar) || !builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                        0) != 1 ||
        (scalar &&
         OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        return nullptr;
    }
    OpenSsl<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Context context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // Without a secret the scalar is null, so the import asks for the public half alone.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        return nullptr;
    }
    return OpenSslKey(key);
}

bool verifyP256(const std::string& publicKey, const std::string& digest,
                const std::string& signature) {
    if (publicKey.size() != 64 || digest.size() != 32 || signature.size() != 64) return false;
    OpenSslKey key = p256Key(publicKey);
    if (!key) return false;
    // OpenSSL takes the signature in its DER form.
    Signature rs(ECDSA_SIG_new());
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    // After a successful ECDSA_SIG_set0 `rs` owns both numbers; on any failure here they are still
    // ours to free, and BN_free accepts null.
    if (!rs || !r || !s || ECDSA_SIG_set0(rs.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(rs.get(), &der);
    if (derLength <= 0) return false;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    Context context(EVP_PKEY_CTX_new(key.get(), nullptr));
    // Only 1 means a match: 0 is a wrong signature and a negative value an error, so a plain truth
    // test would accept errors.
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength),
                           reinterpret_cast<const unsigned char*>(digest.data()),
                           digest.size()) == 1;
}
