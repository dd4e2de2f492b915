// The update check of a launcher built with release keys (and of sync --key): manifest.txt is
// taken only when trust.txt, its signature and the launcher's own launcher-trust.txt allow it,
// all within one deadline. A build without keys never links this.
#pragma once

#include <memory>
#include <string>

#include "launcher/release_signature.h"
#include "launcher/update_run.h"

// The launcher's memory of what it took, in the install folder: the highest epoch seen and,
// within it, the highest version and its manifest's SHA-256, and what the store must keep
// serving from then on.
//
//   mirask-launcher-trust 2
//   epoch <n>
//   version <n>
//   manifest <64 lowercase hexadecimal digits>
//   requires trust.txt        (only once a release was taken under a trust document)
//
// Format 1 is the same without the `requires` line; it is read, never written.
inline constexpr const char* trustStateName = "launcher-trust.txt";

struct TrustState {
    std::uint64_t epoch = 0;
    std::uint64_t version = 0;
    std::string manifest;        // empty: nothing taken yet
    bool requiresTrust = false;  // a store without trust.txt is refused

    friend bool operator==(const TrustState&, const TrustState&) = default;
};

// False, with `state` emptied, for anything but the texts above.
bool parseTrustState(const std::string& text, TrustState& state);
std::string writeTrustState(const TrustState& state);

// The check for RunOptions::check. It reads and writes launcher-trust.txt in `folder`.
std::shared_ptr<ManifestCheck> signedReleaseCheck(const TrustSettings& settings);
