// Signed releases, opt-in at build time: a launcher built with public keys accepts a server's
// manifest only with a valid, unexpired signature by one of them, stored beside it as
// signatures/<SHA-256 of the manifest text>. With no keys nothing here is used. Runs on the
// update worker (and in mirask-release); keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/signature.h"

// Public keys a release may be signed with: 128 lowercase hexadecimal digits each (X then Y).
using ReleaseKeys = std::vector<std::string>;

// The keys of a comma-separated list as the build setting gives them; empty for an empty text.
// An entry that is not a key is kept as it is, and then matches no signature.
ReleaseKeys splitReleaseKeys(const std::string& list);

enum class SignatureVerdict {
    valid,
    malformed,   // the text is not a signature (update::parseSignature refuses it)
    unknownKey,  // signed with a key not in the list
    wrong,       // the signature does not match the manifest, the expiry or the key
    expired,     // valid, but its expiry has passed
};

// Judges a signature text for the manifest whose SHA-256 is `manifestSha256`, at `now`
// (seconds since 1970 UTC). `parsed` receives the signature when the text parses.
SignatureVerdict judgeSignature(const std::string& signatureText, const std::string& manifestSha256,
                                const ReleaseKeys& keys, std::uint64_t now,
                                update::Signature* parsed = nullptr);

// Seconds since 1970 UTC by the system clock.
std::uint64_t secondsNow();

// The update check's step between receiving `manifestText` and reading it: fetches its
// signature from `baseUrl` and judges it now. True when it is valid; otherwise false with
// `error` set to the launcher's text for the verdict, or to httpGet's text when the signature
// could not be downloaded (a 404 means unsigned).
bool checkSignature(const std::string& baseUrl, const std::string& manifestText,
                    const ReleaseKeys& keys, std::string& error);
