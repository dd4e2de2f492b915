// The signed texts of a release on any input: update::parseSignature and update::parseTrust, and
// the whole judgement of a launcher built with keys behind them. An accepted text must be the
// one canonical spelling of its fields or differ from it only where the manifest rules allow
// (line ends, empty lines); a judgement must never call a text valid that does not parse, and
// never crash on any key or signature bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "launcher/release_signature.h"
#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string manifest(64, 'a');

    update::Signature signature;
    const bool parsed = update::parseSignature(text, signature);
    // The text's own keys are trusted, so any parsed text reaches the platform's verification.
    Signers signers;
    for (const auto& one : signature.signers) signers.keys.push_back(one.key);
    if (signers.keys.empty()) signers.keys.push_back(std::string(128, '0'));
    update::Signature judged;
    const SignatureVerdict verdict =
        judgeSignature(text, manifest, signers, "mirask", "stable", 1, judged);
    fuzz::check(parsed == (verdict != SignatureVerdict::malformed),
                [&] { return "the judgement and the reader disagree on " + fuzz::show(text); });
    if (parsed) {
        fuzz::check(judged == signature, [&] { return "the judgement read other fields"; });
        fuzz::check(verdict != SignatureVerdict::unknownKey,
                    [&] { return "its own key is unknown"; });
        const std::string canonical = update::writeSignature(signature);
        update::Signature again;
        fuzz::check(update::parseSignature(canonical, again) && again == signature, [&] {
            return "the written form reads back otherwise: " + fuzz::show(canonical);
        });
    }

    update::Trust trust;
    const bool trustParsed = update::parseTrust(text, trust);
    TrustSettings settings;
    for (const auto& one : trust.rootSigners) settings.rootKeys.push_back(one.key);
    update::Trust judgedTrust;
    const TrustVerdict trustVerdict = judgeTrust(text, settings, 1, judgedTrust);
    fuzz::check(trustParsed == (trustVerdict != TrustVerdict::malformed), [&] {
        return "the trust judgement and the reader disagree on " + fuzz::show(text);
    });
    if (trustParsed) {
        fuzz::check(trust.threshold >= 1 && trust.threshold <= trust.releaseKeys.size(),
                    [&] { return "an accepted threshold is out of range"; });
        const std::string canonical = update::writeTrust(trust);
        update::Trust again;
        fuzz::check(update::parseTrust(canonical, again) && again == trust, [&] {
            return "the written trust reads back otherwise: " + fuzz::show(canonical);
        });
    }
    return 0;
}
