/*
 * Judges trust documents and release signatures against a set of public keys. Both judges parse
 * first, then count valid signatures over a text rebuilt from the parsed fields, and only then
 * look at expiry, product and epoch. signersOf() links the two: it turns a judged trust document,
 * or the root keys when there is none, into the keys and threshold that judgeSignature() needs.
 */
#include "launcher/release_signature.h"

#include <algorithm>

#include "launcher/ecdsa.h"
#include "launcher/sha256.h"

namespace {

bool listed(const ReleaseKeys& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// How many of `signers` are keys of `keys` whose signature of `text` verifies.
std::size_t validSigners(const std::vector<update::Signed>& signers, const ReleaseKeys& keys,
                         const std::string& text) {
    const std::string digest = update::bytesFromHex(sha256Of(text));
    std::size_t valid = 0;
    for (const auto& one : signers) {
        // The key must be in the caller's list before its signature is checked, so a valid
        // signature by a stranger's key adds nothing.
        if (listed(keys, one.key) && verifyP256(update::bytesFromHex(one.key), digest,
                                                update::bytesFromHex(one.signature))) {
            ++valid;
        }
    }
    return valid;
}

}  // namespace

ReleaseKeys splitReleaseKeys(const std::string& list) {
    ReleaseKeys keys;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        // Empty entries are skipped: ",ab,,cd," gives "ab" and "cd".
        if (end > start) keys.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return keys;
}

std::uint64_t secondsNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock before 1970 gives a negative count, which the cast would turn into a huge number,
    // making everything look expired.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

TrustVerdict judgeTrust(const std::string& text, const TrustSettings& settings, std::uint64_t now,
                        update::Trust& trust) {
    if (!update::parseTrust(text, trust)) return TrustVerdict::malformed;
    // One valid root signature is enough, however many root keys there are.
    if (validSigners(trust.rootSigners, settings.rootKeys, update::signedText(trust)) == 0) {
        return TrustVerdict::notSigned;
    }
    // Only a genuine document can tell when it expires and what it is for.
    if (now >= trust.expires) return TrustVerdict::expired;
    if (trust.product != settings.product || trust.channel != settings.channel) {
        return TrustVerdict::otherProduct;
    }
    return TrustVerdict::valid;
}

Signers signersOf(const TrustSettings& settings, const update::Trust* trust) {
    if (!trust) return {settings.rootKeys, 1, true, 0};
    return {trust->releaseKeys, trust->threshold, false, trust->epoch};
}

SignatureVerdict judgeSignature(const std::string& text, const std::string& manifestSha256,
                                const Signers& signers, const std::string& product,
                                const std::string& channel, std::uint64_t now,
                                update::Signature& signature) {
    if (!update::parseSignature(text, signature)) return SignatureVerdict::malformed;
    if (std::none_of(signature.signers.begin(), signature.signers.end(),
                     [&](const update::Signed& one) { return listed(signers.keys, one.key); })) {
        return SignatureVerdict::unknownKey;
    }
    // The manifest's digest is part of the signed text, so a signature copied from another
    // manifest fails here.
    if (validSigners(signature.signers, signers.keys,
                     update::signedText(signature, manifestSha256)) < signers.threshold) {
        return SignatureVerdict::wrong;
    }
    // An expiry of 0 means none here, an exception judgeTrust() does not make. The expiry second
    // itself already counts as expired.
    if (signature.expires != 0 && now >= signature.expires) return SignatureVerdict::expired;
    if ((!product.empty() && signature.product != product) ||
        (!channel.empty() && signature.channel != channel)) {
        return SignatureVerdict::otherProduct;
    }
    if (!signers.anyEpoch && signature.epoch != signers.epoch) return SignatureVerdict::otherEpoch;
    return SignatureVerdict::valid;
}
