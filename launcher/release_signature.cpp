#include "launcher/release_signature.h"

#include <algorithm>
#include <chrono>

#include "launcher/ecdsa.h"
#include "launcher/http.h"
#include "launcher/sha256.h"
#include "launcher/update_run.h"

namespace {

std::string sha256Bytes(const std::string& text) {
    Sha256 hash;
    hash.add(text.data(), text.size());
    return update::bytesFromHex(hash.hex());
}

}  // namespace

ReleaseKeys splitReleaseKeys(const std::string& list) {
    ReleaseKeys keys;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) keys.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return keys;
}

std::uint64_t secondsNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

SignatureVerdict judgeSignature(const std::string& signatureText, const std::string& manifestSha256,
                                const ReleaseKeys& keys, std::uint64_t now,
                                update::Signature* parsed) {
    update::Signature signature;
    if (!update::parseSignature(signatureText, signature)) return SignatureVerdict::malformed;
    if (parsed) *parsed = signature;
    if (std::find(keys.begin(), keys.end(), signature.key) == keys.end()) {
        return SignatureVerdict::unknownKey;
    }
    if (!verifyP256(update::bytesFromHex(signature.key),
                    sha256Bytes(update::signedText(manifestSha256, signature.expires)),
                    update::bytesFromHex(signature.signature))) {
        return SignatureVerdict::wrong;
    }
    // Only a signature that is genuine can tell when it expires.
    if (signature.expires != 0 && now >= signature.expires) return SignatureVerdict::expired;
    return SignatureVerdict::valid;
}

bool checkSignature(const std::string& baseUrl, const std::string& manifestText,
                    const ReleaseKeys& keys, std::string& error) {
    Sha256 hash;
    hash.add(manifestText.data(), manifestText.size());
    const std::string digest = hash.hex();
    const std::string url = baseUrl + "signatures/" + digest;
    std::string text;
    std::string fetchError;
    const bool fetched = httpGet(
        url,
        [&](const char* bytes, std::uint64_t count) {
            text.append(bytes, count);
            return text.size() < update::manifestLimit;
        },
        fetchError);
    const char* unsigned_ = "the update server's manifest is not signed by mirask's publisher";
    if (!fetched) {
        error = fetchError == url + " answered 404" ? unsigned_ : fetchError;
        return false;
    }
    switch (judgeSignature(text, digest, keys, secondsNow())) {
        case SignatureVerdict::valid:
            return true;
        case SignatureVerdict::expired:
            error = "the update server's manifest has expired";
            return false;
        case SignatureVerdict::malformed:
        case SignatureVerdict::unknownKey:
        case SignatureVerdict::wrong:
            break;
    }
    error = unsigned_;
    return false;
}
