/*
 * Decides whether a launcher may take the manifest an update server offers. fetch() downloads the
 * manifest, the trust document and the signature in that order, and hands each to its judge; the
 * first refusal ends the check with a text for the user. What the launcher took before is read
 * into `seen`, and what it would remember next is prepared in `next`. Nothing is written until
 * accepted(), which must follow a fetch() that returned true on the same object. The two functions
 * at the end turn that memory into text and back.
 */
#include "launcher/release_check.h"

#include <algorithm>

#include "launcher/http.h"
#include "launcher/local_files.h"
#include "launcher/release_rules.h"
#include "launcher/sha256.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/store_names.h"
#include "update/text.h"

namespace {

// One text for a signature that is absent, malformed, by an unknown key or short of valid signers:
// the user can do nothing different about each.
const char* const notSigned = "the update server's manifest is not signed by mirask's publisher";

std::string productText(const std::string& product, const std::string& channel) {
    return "product " + product + ", channel " + channel;
}

class SignedReleaseCheck : public ManifestCheck {
  public:
    // Keeps its own copy of the settings, so the caller's object may end before the check does.
    explicit SignedReleaseCheck(const TrustSettings& settings) : settings(settings) {}

    // `text` is filled by the first download and stays filled when a later step refuses it, so the
    // caller may use it only after a true result.
    bool fetch(const std::string& baseUrl, std::string& text, std::string& error) override {
        deadline = std::chrono::steady_clock::now() + settings.deadline;
        clockNow = settings.clock ? settings.clock() : secondsNow();
        // A clock set back cannot make an expired release acceptable again.
        now = std::max<std::uint64_t>(clockNow, MIRASK_BUILD_TIME);
        // Zero means no Date has been received in this check; get() fills it in.
        serverNow = 0;
        if (!get(baseUrl + update::store::manifestName, text, error)) return false;
        // A damaged file counts as none: the build's own minimums still hold.
        if (!parseTrustState(readFile(folder + widen(trustStateName)), seen)) seen = TrustState{};
        std::string trustText;
        const bool hasTrust = get(baseUrl + update::store::trustName, trustText, error);
        if (!hasTrust) {
            // Only a plain 404 counts as "no trust document". A timeout or another failure ends
            // the check, or a passing fault would look like a store without one. The comparison
            // relies on httpGet's exact wording, so the two must change together.
            if (error != baseUrl + update::store::trustName + " answered 404") return false;
            // Withholding the document must not bring back what it replaced.
            if (!settings.rootSignsReleases || seen.requiresTrust) {
                error = "the update server sends no trust document";
                return false;
            }
        }
        update::Trust trust;
        if (hasTrust && !judgeTrustText(trustText, trust, error)) return false;

        // Taken over the bytes as downloaded. The digest both names the signature file and is part
        // of what was signed, so one changed byte in the manifest asks for another signature.
        const std::string digest = sha256Of(text);
        std::string signatureText;
        if (!get(baseUrl + update::store::signatureName(digest), signatureText, error)) {
            if (error == baseUrl + update::store::signatureName(digest) + " answered 404")
                error = notSigned;
            return false;
        }
        update::Signature signature;
        // A null trust document makes signersOf() fall back to the root keys; the
        // default-constructed `trust` must not be passed in its place.
        if (!judgeSignatureText(signatureText, digest, hasTrust ? &trust : nullptr, signature,
                                error)) {
            return false;
        }
        update::Manifest release;
        // The manifest is parsed only after its signature holds. Even a signed one may not list
        // the launcher's memory file: refusedPaths() does not cover that name, so it is tested
        // here, in lower case because Windows ignores letter case. "Launcher-Trust.txt/x" is
        // refused too.
        if (!update::parse(text, release) || !refusedPaths(release).empty() ||
            std::any_of(release.files.begin(), release.files.end(), [](const auto& entry) {
                return isBelow(update::lowerAscii(entry.first), trustStateName);
            })) {
            error = "the update server sent a manifest this launcher cannot read";
            return false;
        }
        if (!judgeVersion(hasTrust ? &trust : nullptr, signature.epoch, release.version, digest,
                          error)) {
            return false;
        }
        // Must come after judgeVersion(), which replaces `next` whole and so clears this flag.
        // Once true it stays true, even if a later store serves no trust document.
        next.requiresTrust = seen.requiresTrust || hasTrust;
        return true;
    }

    bool accepted(std::string& error) override {
        // Taking the same release again changes nothing, so the file is left alone.
        if (next == seen) return true;
        if (writeLauncherFile(folder + widen(trustStateName), writeTrustState(next))) return true;
        error = std::string("cannot replace ") + trustStateName;
        return false;
    }

  private:
    // `path` is `name` or its temporary name, or lies below one of them.
    static bool isBelow(const std::string& path, const std::string& name) {
        // `path` must already be in lower case. The slash keeps neighbours apart:
        // "launcher-trust.txt/a" lies below the name, "launcher-trust.txt2" does not.
        return path == name || path == name + ".part" || path.starts_with(name + "/") ||
               path.starts_with(name + ".part/");
    }

    bool get(const std::string& url, std::string& body, std::string& error) {
        body.clear();
        std::uint64_t date = 0;
        // The callback returns false once the body reaches update::manifestLimit bytes, which
        // bounds the memory a server can make the launcher use. The same limit holds for all three
        // documents.
        const bool got = httpGet(
            url,
            [&](const char* bytes, std::uint64_t count) {
                body.append(bytes, count);
                return body.size() < update::manifestLimit;
            },
            error, deadline, &date);
        // Copied before the result is looked at, so a date that came with a failed request counts
        // too. An answer without one keeps the earlier date.
        if (date != 0) serverNow = date;
        if (got) return true;
        // The deadline covers the whole check, so naming the one address that happened to run out
        // of time would mislead. Like the 404 tests, this matches httpGet's wording.
        if (error == "download of " + url + " passed its deadline") {
            error = "the update check took longer than " +
                    std::to_string(settings.deadline.count()) + " s";
        }
        return false;
    }

    // `expired`, unless this computer's clock alone says so: then the text says which clock to
    // check. A clock behind the build time is never blamed, since it counted as the build time.
    std::string expiredText(const char* expired, std::uint64_t expires) const {
        // The server's date only chooses the wording; the release is refused either way. With
        // expires 1000, a local clock at 1200 and a server date of 900, the clock is blamed. With
        // a server date of 1000 the plain text is returned.
        if (serverNow == 0 || serverNow >= expires || clockNow < expires) return expired;
        return "the update server's release looks expired because this computer's clock reads " +
               update::utcText(clockNow) + "; the server's reads " + update::utcText(serverNow) +
               ": check the clock";
    }

    // The lowest epoch this launcher takes: its own, or a later one it has seen.
    std::uint64_t epochFloor() const { return std::max(settings.minEpoch, seen.epoch); }

    bool judgeTrustText(const std::string& text, update::Trust& trust, std::string& error) {
        // The expired and otherProduct texts may quote fields of `trust`, because judgeTrust()
        // reports those verdicts only after a root key's signature has verified.
        switch (judgeTrust(text, settings, now, trust)) {
            case TrustVerdict::valid:
                break;
            case TrustVerdict::malformed:
            case TrustVerdict::notSigned:
                error = "the update server's trust document is not signed by mirask's publisher";
                return false;
            case TrustVerdict::expired:
                error =
                    expiredText("the update server's trust document has expired", trust.expires);
                return false;
            case TrustVerdict::otherProduct:
                error = "the update server's trust document is for " +
                        productText(trust.product, trust.channel) + ", not " +
                        productText(settings.product, settings.channel);
                return false;
        }
        // An old trust document still carries a genuine signature, so its epoch is what rules it
        // out. With minEpoch 2 and epoch 3 seen, the floor is 3: a document of epoch 2 is refused,
        // one of epoch 3 passes.
        if (trust.epoch < epochFloor()) {
            error = "the update server's trust document is from epoch " +
                    std::to_string(trust.epoch) + ", older than epoch " +
                    std::to_string(epochFloor()) + " this launcher trusts";
            return false;
        }
        return true;
    }

    bool judgeSignatureText(const std::string& text, const std::string& digest,
                            const update::Trust* trust, update::Signature& signature,
                            std::string& error) {
        switch (judgeSignature(text, digest, signersOf(settings, trust), settings.product,
                               settings.channel, now, signature)) {
            case SignatureVerdict::valid:
                return true;
            case SignatureVerdict::malformed:
            case SignatureVerdict::unknownKey:
            case SignatureVerdict::wrong:
                error = notSigned;
                return false;
            case SignatureVerdict::expired:
                error = expiredText("the update server's manifest has expired", signature.expires);
                return false;
            case SignatureVerdict::otherProduct:
                error = "the update server's release is for " +
                        productText(signature.product, signature.channel) + ", not " +
                        productText(settings.product, settings.channel);
                return false;
            // `trust` is not null here: without a trust document signersOf() sets anyEpoch, and
            // judgeSignature() then never gives this verdict.
            case SignatureVerdict::otherEpoch:
                error = "the update server's manifest is signed for epoch " +
                        std::to_string(signature.epoch) + ", not the trust document's epoch " +
                        std::to_string(trust->epoch);
                return false;
        }
        return false;
    }

    // Versions are compared within an epoch: a later epoch drops the versions seen before it.
    bool judgeVersion(const update::Trust* trust, std::uint64_t epoch, std::uint64_t version,
                      const std::string& digest, std::string& error) {
        // Under a trust document the signature's epoch equals the document's, which has passed
        // this floor already. The test decides for releases signed directly by a root key, whose
        // signature may name any epoch.
        if (epoch < epochFloor()) {
            error = "the update server's release is from epoch " + std::to_string(epoch) +
                    ", older than epoch " + std::to_string(epochFloor()) + " this launcher trusts";
            return false;
        }
        // An empty manifest means nothing was taken yet. Without that test a first release of
        // epoch 0, version 0 would match the empty state and be refused below for its differing
        // digest.
        const bool sameEpoch = !seen.manifest.empty() && epoch == seen.epoch;
        const std::string offers = "the update server offers version " + std::to_string(version);
        // With epoch 2, version 9 seen, version 8 of epoch 2 is refused here, while version 1 of
        // epoch 3 goes on to the floor.
        if (sameEpoch && version < seen.version) {
            error = offers + ", older than the installed version " + std::to_string(seen.version);
            return false;
        }
        // The built-in minimum version counts only in the built-in epoch. With a trust floor of 5,
        // minEpoch 2 and minVersion 7, the floor is 7 in epoch 2 and 5 in epoch 3.
        const std::uint64_t floor = std::max(trust ? trust->floor : 0,
                                             epoch == settings.minEpoch ? settings.minVersion : 0);
        if (version < floor) {
            error = offers + ", below the lowest version this launcher accepts, " +
                    std::to_string(floor);
            return false;
        }
        // A version number stands for one set of bytes: changed contents need a higher version.
        if (sameEpoch && version == seen.version && digest != seen.manifest) {
            error = offers + " with contents other than the installed version " +
                    std::to_string(version);
            return false;
        }
        next = {epoch, version, digest};
        if (sameEpoch && version == seen.version) next = seen;
        return true;
    }

    TrustSettings settings;
    // One point in time, set when fetch() starts and shared by its downloads, so a slow first
    // answer leaves less time for the others.
    Deadline deadline;
    std::uint64_t clockNow = 0;   // this computer's clock when the check began
    std::uint64_t now = 0;        // the time the check judges by
    std::uint64_t serverNow = 0;  // the server's Date of its latest answer; 0: none
    TrustState seen;              // launcher-trust.txt as the check read it
    TrustState next;              // what it becomes once the run takes the manifest
};

}  // namespace

bool parseTrustState(const std::string& text, TrustState& state) {
    state = TrustState{};
    // Counts the lines that are not empty; a line's position decides what it must say, so the
    // order is fixed.
    int next = 0;
    int format = 0;
    bool valid = true;
    update::forEachLine(text, [&](std::string_view line) {
        if (line.empty()) return true;
        switch (next++) {
            case 0:
                format = line == "mirask-launcher-trust 1"   ? 1
                         : line == "mirask-launcher-trust 2" ? 2
                                                             : 0;
                valid = format != 0;
                break;
            case 1:
                valid =
                    line.starts_with("epoch ") && update::parseCount(line.substr(6), state.epoch);
                break;
            case 2:
                valid = line.starts_with("version ") &&
                        update::parseCount(line.substr(8), state.version);
                break;
            case 3:
                valid = line.starts_with("manifest ") && update::isLowerHex(line.substr(9), 64);
                if (valid) state.manifest = line.substr(9);
                break;
            case 4:
                // The fifth line is legal only in format 2; under a format 1 heading it spoils the
                // whole text.
                valid = format == 2 && line == "requires trust.txt";
                state.requiresTrust = valid;
                break;
            default:
                valid = false;
        }
        return valid;
    });
    // Four lines are a state without the trust requirement, five one with it. A text cut off after
    // three fails here.
    if (valid && (next == 4 || next == 5)) return true;
    // Fields read before the bad line are dropped, so a good epoch never survives beside a damaged
    // version.
    state = TrustState{};
    return false;
}

std::string writeTrustState(const TrustState& state) {
    // The lines must keep the order and the prefixes parseTrustState() expects.
    return "mirask-launcher-trust 2\nepoch " + std::to_string(state.epoch) + "\nversion " +
           std::to_string(state.version) + "\nmanifest " + state.manifest + "\n" +
           (state.requiresTrust ? "requires trust.txt\n" : "");
}

// fetch() and accepted() share state inside the object, so one object must serve both calls of a
// run.
std::shared_ptr<ManifestCheck> signedReleaseCheck(const TrustSettings& settings) {
    return std::make_shared<SignedReleaseCheck>(settings);
}
