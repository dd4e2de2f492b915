#include "release/signing.h"

#include <chrono>
#include <cstdio>

#include "launcher/ecdsa.h"
#include "launcher/file_ops.h"
#include "launcher/sha256.h"
#include "release/key_file.h"
#include "release/key_pem.h"
#include "release/store.h"
#include "update/signature.h"
#include "update/text.h"

namespace release {

namespace fs = std::filesystem;

namespace {

std::string keyLine(const std::string& keyHex) { return "key " + keyHex; }

const char* const lines = "its lines: mirask-signature 1, key, expires, signature";
const char* const mismatch =
    "a changed manifest or signature, or a signature made with another key than it names";

// What a signature verdict means to the publisher, for `name` (where the signature lies).
std::string verdictText(SignatureVerdict verdict, const update::Signature& signature,
                        const std::string& name, const std::string& manifestName) {
    switch (verdict) {
        case SignatureVerdict::valid:
            return "valid, " + keyLine(signature.key) + ", expires " +
                   expiryText(signature.expires);
        case SignatureVerdict::malformed:
            return name + " is not a signature text (" + lines + ")";
        case SignatureVerdict::unknownKey:
            return name + " is signed with a key not given with --key: " + signature.key;
        case SignatureVerdict::wrong:
            return name + " does not match " + manifestName + " (" + mismatch + ")";
        case SignatureVerdict::expired:
            return name + " expired on " + expiryText(signature.expires) +
                   " (mirask-release sign renews it)";
    }
    return {};
}

}  // namespace

std::string sha256Hex(const std::string& text) {
    Sha256 hash;
    hash.add(text.data(), text.size());
    return hash.hex();
}

bool reportVerdict(const std::string& signatureText, const std::string& manifestText,
                   const ReleaseKeys& keys, const std::string& name,
                   const std::string& manifestName, std::ostream& out) {
    update::Signature signature;
    const SignatureVerdict verdict =
        judgeSignature(signatureText, sha256Hex(manifestText), keys, secondsNow(), &signature);
    out << "signature: " << verdictText(verdict, signature, name, manifestName) << "\n";
    return verdict == SignatureVerdict::valid;
}

std::string expiryText(std::uint64_t expires) {
    if (expires == 0) return "never";
    // Beyond the year 9999 the calendar below would overflow; the number says it all.
    if (expires > 253402300799ULL) return std::to_string(expires) + " seconds after 1970 UTC";
    using namespace std::chrono;
    const sys_seconds time{seconds{static_cast<std::int64_t>(expires)}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    char text[40];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02u %02d:%02d:%02d UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

bool parsePublicKeys(const std::vector<std::string>& texts, ReleaseKeys& keys, std::string& usage) {
    keys.clear();
    for (const auto& text : texts) {
        const std::string lower = update::lowerAscii(text);
        if (!update::isLowerHex(lower, 128)) {
            usage =
                "--key takes a public key of 128 hexadecimal digits (as keygen prints it), not " +
                text;
            return false;
        }
        keys.push_back(lower);
    }
    return true;
}

bool signManifestText(const std::string& manifestText, const SigningKey& key, std::uint64_t expires,
                      std::string& signatureText, std::string& error) {
    const std::string digest =
        update::bytesFromHex(sha256Hex(update::signedText(sha256Hex(manifestText), expires)));
    std::string signature;
    if (!signDigest(key, digest, signature, error)) return false;
    if (!verifyP256(key.publicKey, digest, signature)) {
        error = "the key's public half does not belong to its private half";
        return false;
    }
    signatureText = update::writeSignature(
        {update::hexFromBytes(key.publicKey), expires, update::hexFromBytes(signature)});
    return true;
}

bool ReleaseSigner::configure(const std::string& file, const std::string& daysText,
                              std::string& usage) {
    keyFile = file;
    days = 0;
    std::uint32_t value = 0;
    if (!daysText.empty() && (!parseNumber(daysText, value) || value < 1 || value > 36500)) {
        usage = "--expires takes a whole number of days from 1 to 36500";
        return false;
    }
    days = value;
    return true;
}

bool ReleaseSigner::configure(const CommandLine& line, std::string& usage) {
    const auto sign = line.values.find("--sign");
    const auto expiry = line.values.find("--expires");
    if (sign == line.values.end()) {
        if (expiry == line.values.end()) return true;
        usage = "--expires needs --sign KEY_FILE";
        return false;
    }
    return configure(sign->second, expiry == line.values.end() ? "" : expiry->second, usage);
}

bool ReleaseSigner::load(std::string& problem) {
    std::string reason;
    if (!loadSigningKey(keyFile, key, problem)) return false;
    // A trial signature, so that a key that cannot sign is refused before anything is written.
    std::string ignored;
    if (!signManifestText("", key, 0, ignored, reason)) {
        problem = keyFile + ": " + reason;
        return false;
    }
    return true;
}

bool ReleaseSigner::sign(const fs::path& store, const std::string& manifestText,
                         std::string& error) {
    expires = days ? secondsNow() + std::uint64_t{days} * 86400 : 0;
    std::string signature;
    if (!signManifestText(manifestText, key, expires, signature, error)) {
        error = keyFile + ": " + error;
        return false;
    }
    const fs::path folder = store / signaturesFolder;
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) {
        error = "cannot create " + utf8(folder) + ": " + created.message();
        return false;
    }
    signedName = sha256Hex(manifestText);
    return writeText(folder / signedName, folder / (signedName + ".tmp"), signature, error);
}

std::string ReleaseSigner::summary() const {
    return keyLine(update::hexFromBytes(key.publicKey)) + ", expires " + expiryText(expires) +
           ": " + signaturesFolder + "/" + signedName;
}

}  // namespace release
