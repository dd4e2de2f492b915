// Signed releases, opt-in at build time: judging a trust document and a manifest's signature
// against the keys a build carries. Pure apart from the platform's signature check; keeps no
// state, safe on any thread. A build without keys uses none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/signature.h"

// Public keys: 128 lowercase hexadecimal digits each (X then Y).
using ReleaseKeys = std::vector<std::string>;

// The keys of a comma-separated list as the build setting gives them; empty for an empty text.
// An entry that is not a key is kept as it is, and then matches no signature.
ReleaseKeys splitReleaseKeys(const std::string& list);

// What a launcher built with keys carries, and sync --key takes.
struct TrustSettings {
    ReleaseKeys rootKeys;  // sign trust.txt, or releases directly in a store without one
    std::string product = "mirask";
    std::string channel = "stable";
    // A fresh install refuses older epochs, and within this epoch older versions.
    std::uint64_t minEpoch = 0;
    std::uint64_t minVersion = 0;
    // For the whole check: manifest, trust document and signature.
    std::chrono::seconds deadline{60};
    // A store without trust.txt is taken, its releases signed by a root key, until the launcher
    // has taken a release under a trust document; off, every store must serve one.
    bool rootSignsReleases = false;
    // Seconds since 1970 UTC; empty: the system's clock (secondsNow). Tests set it.
    std::function<std::uint64_t()> clock;
};

enum class TrustVerdict {
    valid,
    malformed,     // not a trust document (update::parseTrust refuses it)
    notSigned,     // no valid signature by a root key
    expired,       // genuine, but its expiry has passed
    otherProduct,  // genuine, for another product or channel
};

// Judges trust.txt's text at `now` (seconds since 1970 UTC); `trust` receives it when it parses.
TrustVerdict judgeTrust(const std::string& text, const TrustSettings& settings, std::uint64_t now,
                        update::Trust& trust);

// Who signs a release: the trust document's release keys, so many of them, for its epoch; or,
// in a store without one, any one root key, for any epoch.
struct Signers {
    ReleaseKeys keys;
    std::uint64_t threshold = 1;
    bool anyEpoch = true;
    std::uint64_t epoch = 0;
};
Signers signersOf(const TrustSettings& settings, const update::Trust* trust);

enum class SignatureVerdict {
    valid,
    malformed,     // the text is not a signature (update::parseSignature refuses it)
    unknownKey,    // no signer is one of the keys
    wrong,         // fewer valid signatures by the keys than the threshold
    expired,       // valid, but its expiry has passed
    otherProduct,  // valid, for another product or channel
    otherEpoch,    // valid, for another epoch than the trust document's
};

// Judges a signature text for the manifest whose SHA-256 is `manifestSha256`, at `now`. An empty
// product or channel takes any. `signature` receives the text's fields when it parses.
SignatureVerdict judgeSignature(const std::string& text, const std::string& manifestSha256,
                                const Signers& signers, const std::string& product,
                                const std::string& channel, std::uint64_t now,
                                update::Signature& signature);

// Seconds since 1970 UTC by the system clock.
std::uint64_t secondsNow();
