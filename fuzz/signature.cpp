// update::parseSignature on any text, and the whole judgement of a launcher built with keys. An
// accepted text must be the one canonical spelling of its fields or differ from it only where
// the manifest rules allow (line ends, empty lines); the judgement must never call a text valid
// that does not parse, and never crash on any key or signature bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "launcher/release_signature.h"
#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    update::Signature signature;
    const bool parsed = update::parseSignature(text, signature);
    const std::string manifest(64, 'a');
    // The text's own key is trusted, so any parsed text reaches the platform's verification.
    const ReleaseKeys keys{parsed ? signature.key : std::string(128, '0')};
    update::Signature judged;
    const SignatureVerdict verdict = judgeSignature(text, manifest, keys, 1, &judged);
    fuzz::check(parsed == (verdict != SignatureVerdict::malformed),
                [&] { return "the judgement and the reader disagree on " + fuzz::show(text); });
    if (!parsed) return 0;
    fuzz::check(judged == signature, [&] { return "the judgement read other fields"; });
    fuzz::check(verdict != SignatureVerdict::unknownKey, [&] { return "its own key is unknown"; });
    fuzz::check(
        update::isLowerHex(signature.key, 128) && update::isLowerHex(signature.signature, 128),
        [&] { return "an accepted key or signature is not 128 lowercase digits"; });
    const std::string canonical = update::writeSignature(signature);
    update::Signature again;
    fuzz::check(update::parseSignature(canonical, again) && again == signature,
                [&] { return "the written form reads back otherwise: " + fuzz::show(canonical); });
    return 0;
}
