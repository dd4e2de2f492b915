/*
 * Makes, checks and describes the signatures over a store's manifest and its trust document. Both
 * kinds are made by signText, which verifies each signature before it is used. ReleaseSigner
 * carries state from call to call: configure keeps the options, load the keys, prepare the header
 * fields, and sign writes the file that summary then describes. reportRelease works the other way:
 * it judges the trust document first, and then the signature by the keys that follow from it. The
 * steps that can fail return false and leave a message in the caller's string.
 */
#include "release/signing.h"

#include <algorithm>

#include "launcher/ecdsa.h"
#include "launcher/file_ops.h"
#include "launcher/sha256.h"
#include "release/keys/key_file.h"
#include "release/keys/key_pem.h"
#include "release/store.h"
#include "update/signature.h"
#include "update/text.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// One signer gives "key K", two give "keys K, L".
std::string keysText(const std::vector<update::Signed>& signers) {
    std::string text = signers.size() == 1 ? "key " : "keys ";
    for (std::size_t i = 0; i < signers.size(); ++i) text += (i ? ", " : "") + signers[i].key;
    return text;
}

// These causes share one text because a failed verification looks the same whichever of them is
// behind it.
const char* const mismatch =
    "a changed manifest or signature, or a signature made with another key than it names";

// Days left before `expires`, counting a day begun, when it is within `days` of `now`.
std::optional<std::uint64_t> expiresWithin(std::uint64_t expires, std::uint64_t now,
                                           std::uint64_t days) {
    // 0 stands for no expiry. The test for a time already past comes before the subtraction, which
    // is unsigned and would wrap to a huge number.
    if (expires == 0 || expires <= now || expires - now > days * 86400) return std::nullopt;
    // Adding 86399 rounds up to whole days: 1 second left gives 1, 86401 seconds give 2, and
    // exactly 7 days stay 7.
    return (expires - now + 86399) / 86400;
}

// What a signature verdict means to the publisher, for `name` (where the signature lies).
std::string verdictText(SignatureVerdict verdict, const update::Signature& signature,
                        const Signers& signers, const std::string& text, const std::string& name,
                        const std::string& manifestName) {
    // There is no default case, so a compiler can point out a verdict added later without a text;
    // the empty return below is for a value outside the list.
    switch (verdict) {
        case SignatureVerdict::valid:
            return "valid, " + keysText(signature.signers) + ", expires " +
                   expiryText(signature.expires);
        // A text of version 1 is told apart from other malformed ones, because signing the store
        // again is what helps there.
        case SignatureVerdict::malformed:
            return name + " is not a signature text" +
                   (text.starts_with("mirask-signature 1")
                        ? std::string(" of this version (version 1: sign the store again)")
                        : std::string(" (its lines: mirask-signature 2, product, channel, epoch, "
                                      "expires, signed-by)"));
        case SignatureVerdict::unknownKey:
            return name +
                   " is signed with a key not given with --key: " + signature.signers.front().key;
        case SignatureVerdict::wrong:
            // The part about too few signatures appears only with a threshold above 1; for 2 it
            // reads "; or fewer than 2 valid signatures by release keys".
            return name + " does not match " + manifestName + " (" + mismatch +
                   (signers.threshold > 1 ? "; or fewer than " + std::to_string(signers.threshold) +
                                                " valid signatures by release keys"
                                          : std::string()) +
                   ")";
        case SignatureVerdict::expired:
            return name + " expired on " + expiryText(signature.expires) +
                   " (mirask-release sign renews it)";
        case SignatureVerdict::otherProduct:
            return name + " is for product " + signature.product + ", channel " + signature.channel;
        case SignatureVerdict::otherEpoch:
            return name + " is signed for epoch " + std::to_string(signature.epoch) +
                   ", not trust.txt's epoch " + std::to_string(signers.epoch) +
                   " (mirask-release sign signs it again)";
    }
    return {};
}

std::string trustVerdictText(TrustVerdict verdict, const update::Trust& trust) {
    switch (verdict) {
        case TrustVerdict::valid:
            // Threshold and key count read together, as in "2 of 3 release keys".
            return "valid, product " + trust.product + ", channel " + trust.channel + ", epoch " +
                   std::to_string(trust.epoch) + ", floor " + std::to_string(trust.floor) + ", " +
                   std::to_string(trust.threshold) + " of " +
                   std::to_string(trust.releaseKeys.size()) + " release keys, expires " +
                   expiryText(trust.expires);
        case TrustVerdict::malformed:
            return std::string(trustName) + " is not a trust document";
        case TrustVerdict::notSigned:
            return std::string(trustName) + " is not signed by a key given with --key";
        case TrustVerdict::expired:
            return std::string(trustName) + " expired on " + expiryText(trust.expires) +
                   " (mirask-release trust renews it)";
        case TrustVerdict::otherProduct:
            return std::string(trustName) + " is for product " + trust.product + ", channel " +
                   trust.channel;
    }
    return {};
}

// Each key's signature of the SHA-256 of `text`, checked against the key.
bool signText(const std::string& text, const std::vector<SigningKey>& keys,
              std::vector<update::Signed>& signers, std::string& error) {
    // What gets signed is the 32 raw bytes of the digest and not its 64 hexadecimal digits;
    // signing and verifying have to agree on that.
    const std::string digest = update::bytesFromHex(sha256Of(text));
    // Callers pass the list inside the document they are signing, so signatures it already holds
    // have to go. After a failure the list may be partly filled.
    signers.clear();
    for (const auto& key : keys) {
        std::string signature;
        if (!signDigest(key, digest, signature, error)) return false;
        // The signature is made with the private half but published under the public one. If the
        // two did not belong together, nobody could verify the result, so that is found here and
        // not at a launcher.
        if (!verifyP256(key.publicKey, digest, signature)) {
            error = "the key's public half does not belong to its private half";
            return false;
        }
        const std::string keyHex = update::hexFromBytes(key.publicKey);
        // Each key may sign once, so the number of signers is also the number of different keys.
        // The comparison is by public key, which catches two files that hold the same one.
        for (const auto& other : signers) {
            if (other.key == keyHex) {
                error = "the same key is given twice";
                return false;
            }
        }
        signers.push_back({keyHex, update::hexFromBytes(signature)});
    }
    return true;
}

}  // namespace

// A null `trustText` means a store without a trust document: its part is skipped, and the signers
// follow from `settings` alone. Returns true only when everything judged is valid; the expiry
// warnings do not change the result.
bool reportRelease(const TrustSettings& settings, const std::string* trustText,
                   const std::string& signatureText, const std::string& manifestText,
                   const std::string& name, const std::string& manifestName, std::ostream& out) {
    // Read once, so both verdicts and both warnings go by the same moment.
    const std::uint64_t now = secondsNow();
    update::Trust trust;
    if (trustText) {
        const TrustVerdict verdict = judgeTrust(*trustText, settings, now, trust);
        out << "trust: " << trustVerdictText(verdict, trust) << "\n";
        // The signers below are derived from the trust document, so without a valid one a verdict
        // on the signature would mean nothing.
        if (verdict != TrustVerdict::valid) return false;
        if (const auto days = expiresWithin(trust.expires, now, 30)) {
            out << "warning: " << trustName << " expires in " << *days
                << " days (mirask-release trust renews it)\n";
        }
    }
    update::Signature signature;
    const Signers signers = signersOf(settings, trustText ? &trust : nullptr);
    const SignatureVerdict verdict =
        judgeSignature(signatureText, sha256Of(manifestText), signers, settings.product,
                       settings.channel, now, signature);
    out << "signature: "
        << verdictText(verdict, signature, signers, signatureText, name, manifestName) << "\n";
    if (verdict != SignatureVerdict::valid) return false;
    // Seven days here against 30 for the trust document: a signature lasts 30 days by default, and
    // a window that long would warn from its first day.
    if (const auto days = expiresWithin(signature.expires, now, 7)) {
        out << "warning: " << name << " expires in " << *days
            << " days (mirask-release sign renews it)\n";
    }
    return true;
}

// Without the test for 0, a signature that does not expire would be shown with a date at the start
// of 1970.
std::string expiryText(std::uint64_t expires) {
    return expires == 0 ? "never" : update::utcText(expires);
}

// Replaces what `keys` held. The keys are stored in lower case because they are compared as text
// with what hexFromBytes makes of a loaded key. After a failure `keys` holds those before the bad
// one.
bool parsePublicKeys(const std::vector<std::string>& texts, ReleaseKeys& keys, std::string& usage,
                     const std::string& option) {
    keys.clear();
    for (const auto& text : texts) {
        const std::string lower = update::lowerAscii(text);
        // 128 digits are 64 bytes, the two 32-byte coordinates of a P-256 point.
        if (!update::isLowerHex(lower, 128)) {
            usage = option +
                    " takes a public key of 128 hexadecimal digits (as keygen prints it), not " +
                    text;
            return false;
        }
        keys.push_back(lower);
    }
    return true;
}

// `header` is a copy: the signers are added to it here, and the caller's own stays without them.
// The text to sign is complete before signText fills the signers in, so no signature covers
// another. `signatureText` is written only on success.
bool signManifestText(const std::string& manifestText, update::Signature header,
                      const std::vector<SigningKey>& keys, std::string& signatureText,
                      std::string& error) {
    if (!signText(update::signedText(header, sha256Of(manifestText)), keys, header.signers,
                  error)) {
        return false;
    }
    signatureText = update::writeSignature(header);
    return true;
}

// Works like signManifestText, on a copy, but the signatures go to `rootSigners`: the root keys
// vouch for the document that lists the release keys. `text` is left alone on failure.
bool signTrust(update::Trust trust, const std::vector<SigningKey>& rootKeys, std::string& text,
               std::string& error) {
    if (!signText(update::signedText(trust), rootKeys, trust.rootSigners, error)) return false;
    text = update::writeTrust(trust);
    return true;
}

// True with `trust` empty means that the store has no trust document, true with a value that it
// was read and parsed. False means that one is there but unusable, which callers must not take for
// none.
bool readStoreTrust(const fs::path& store, std::optional<update::Trust>& trust,
                    std::string& problem) {
    trust.reset();
    const fs::path path = store / trustName;
    if (fileStatus(path).kind == Kind::missing) return true;
    std::string text;
    if (!readText(path, update::manifestLimit, text, problem)) return false;
    // Parsed into a local first, so `trust` stays empty when the text is refused.
    update::Trust read;
    if (!update::parseTrust(text, read)) {
        problem = utf8(path) + " is not a trust document";
        return false;
    }
    trust = read;
    return true;
}

// Only takes the options in; no key file is opened and the store is not touched, so wrong usage is
// reported before any other work.
bool ReleaseSigner::configure(const std::vector<std::string>& files, const CommandLine& line,
                              std::string& usage) {
    keyFiles = files;
    const auto expiry = line.values.find("--expires");
    if (expiry != line.values.end()) {
        // 0 days is refused because such a signature would expire the moment it is made.
        std::uint32_t value = 0;
        if (expiry->second == "never") {
            // No value means no expiry; prepare() turns that into 0.
            days.reset();
        } else if (!parseNumber(expiry->second, value) || value < 1 || value > 36500) {
            usage = "--expires takes a whole number of days from 1 to 36500, or never";
            return false;
        } else {
            days = value;
        }
    }
    // The pairs point at the members to set, so both options share one check. An option not given
    // leaves its member as it was, and prepare() and keepProduct() read an empty one as no choice
    // made.
    for (const auto& [option, value] :
         {std::pair{"--product", &product}, {"--channel", &channel}}) {
        const auto given = line.values.find(option);
        if (given == line.values.end()) continue;
        if (!update::isName(given->second)) {
            usage = std::string(option) +
                    " takes a name of 1 to 40 of a-z, 0-9, '-', '_' and '.', not " + given->second;
            return false;
        }
        *value = given->second;
    }
    return true;
}

// For commands where signing is optional. Without --sign, an option that matters only to a
// signature is refused, so that the user does not believe it took effect.
bool ReleaseSigner::configure(const CommandLine& line, std::string& usage) {
    const auto sign = line.all.find("--sign");
    if (sign == line.all.end()) {
        for (const char* option : {"--expires", "--product", "--channel"}) {
            if (line.values.contains(option)) {
                usage = std::string(option) + " needs --sign KEY_FILE";
                return false;
            }
        }
        return true;
    }
    return configure(sign->second, line, usage);
}

// keys[i] belongs to keyFiles[i]; prepare() relies on this to name the file of a key it refuses.
bool ReleaseSigner::load(std::string& problem) {
    keys.assign(keyFiles.size(), SigningKey{});
    for (std::size_t i = 0; i < keyFiles.size(); ++i) {
        if (!loadSigningKey(keyFiles[i], keys[i], problem)) return false;
        // A trial signature, so that a key that cannot sign is refused before anything is
        // written.
        std::string ignored, reason;
        // An empty manifest and header are enough for the trial, as signText also checks that the
        // two halves of the key belong together. The result is thrown away.
        if (!signManifestText("", {}, {keys[i]}, ignored, reason)) {
            // signText does not know which file a key came from, so the name is put in front here.
            problem = keyFiles[i] + ": " + reason;
            return false;
        }
    }
    return true;
}

// In the order of the key files, and empty before load().
ReleaseKeys ReleaseSigner::publicKeys() const {
    ReleaseKeys publics;
    for (const auto& key : keys) publics.push_back(update::hexFromBytes(key.publicKey));
    return publics;
}

// Needs the keys of load(), which it holds against trust.txt. An option wins over trust.txt, and
// that over the defaults: with a trust document for channel "beta" and no --channel the field
// becomes "beta", while --channel stable is refused as a mismatch.
bool ReleaseSigner::prepare(const fs::path& store, std::string& problem) {
    std::optional<update::Trust> trust;
    if (!readStoreTrust(store, trust, problem)) return false;
    fields = update::Signature{};
    fields.product = product.empty() ? (trust ? trust->product : "mirask") : product;
    fields.channel = channel.empty() ? (trust ? trust->channel : "stable") : channel;
    // The time runs from this call: 30 days add 2592000 seconds to now.
    fields.expires = days ? secondsNow() + *days * 86400 : 0;
    // Without a trust document there is no list of release keys, epoch or threshold to hold the
    // signer to.
    if (!trust) return true;
    fields.epoch = trust->epoch;
    const std::string where = utf8(store / trustName);
    // Can differ only through an option, since the fields were otherwise just copied from `trust`.
    if (fields.product != trust->product || fields.channel != trust->channel) {
        problem = where + " is for product " + trust->product + ", channel " + trust->channel +
                  ", not product " + fields.product + ", channel " + fields.channel;
        return false;
    }
    const ReleaseKeys publics = publicKeys();
    for (std::size_t i = 0; i < publics.size(); ++i) {
        // Every key given has to be a release key; enough good ones do not make up for a foreign
        // one.
        if (std::find(trust->releaseKeys.begin(), trust->releaseKeys.end(), publics[i]) ==
            trust->releaseKeys.end()) {
            problem = keyFiles[i] + " is not a release key of " + where + ": " + publics[i];
            return false;
        }
    }
    // With a threshold of 2 and one key file this stops here, before a signature is written that
    // would fall short.
    if (publics.size() < trust->threshold) {
        problem = where + " asks for " + std::to_string(trust->threshold) +
                  " release keys to sign, and " + std::to_string(publics.size()) + " were given";
        return false;
    }
    return true;
}

// To be called between prepare() and sign(). What an option set stays; only values from the
// defaults or trust.txt are replaced.
void ReleaseSigner::keepProduct(const std::string& oldProduct, const std::string& oldChannel) {
    if (product.empty()) fields.product = oldProduct;
    if (channel.empty()) fields.channel = oldChannel;
}

// Uses the fields of prepare() and the keys of load(). The signature is made in memory first, so a
// failing key leaves the store as it was.
bool ReleaseSigner::sign(const fs::path& store, const std::string& manifestText,
                         std::string& error) {
    std::string signature;
    if (!signManifestText(manifestText, fields, keys, signature, error)) return false;
    // signManifestText added the signers to its own copy of the header; reading the text back
    // brings them into `fields`, where summary() looks for them.
    update::parseSignature(signature, fields);
    const fs::path folder = store / signaturesFolder;
    std::error_code created;
    // A folder that exists already is no error here, so signing again passes.
    fs::create_directories(folder, created);
    if (created) {
        error = "cannot create " + utf8(folder) + ": " + created.message();
        return false;
    }
    signedName = sha256Of(manifestText);
    // The name ending in ".tmp" is no digest, so servableTarget does not match it and the server
    // does not hand out a file under that name.
    return writeText(folder / signedName, folder / (signedName + ".tmp"), signature, error);
}

// Has something to tell only after sign(), which sets the signers and `signedName`.
std::string ReleaseSigner::summary() const {
    return keysText(fields.signers) + ", expires " + expiryText(fields.expires) + ": " +
           signaturesFolder + "/" + signedName;
}

}  // namespace release
