// The binary patches a release offers players of the store's earlier releases: made at publish
// time with both contents at hand, stored as patches/<old>-<new> and listed in
// patchlists/<sha256 of the release's manifest text>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/file_ops.h"
#include "update/manifest.h"
#include "update/patch_list.h"

namespace release {

// Whether this build of the tool makes patches (the suffix sorting it needs is built on Linux).
bool makesPatches();

// Contents above this size get chunk indexes only: the encoder holds both contents and a suffix
// array of 4 bytes per old byte.
inline constexpr std::uint64_t patchContentLimit = std::uint64_t{256} << 20;

struct PatchWork {
    std::filesystem::path store;
    std::int32_t version = 0;  // of the release being published
    unsigned from = 2;         // how many of the store's last releases before it
    // Opens a temporary file as publish does (so that Ctrl-C's cleanup sees it).
    std::function<bool(ExclusiveFile&, const std::wstring&, std::string*)> openTemporary;
};

// What the patch work found for the changed contents.
struct Patched {
    std::vector<update::PatchOffer> offers;  // in the list's order
    std::size_t written = 0;                 // patches new in the store
    std::uint64_t writtenBytes = 0;
    std::size_t skipped = 0;   // pairs whose patch would not save enough over the chunk delta
    std::size_t tooLarge = 0;  // pairs with a content above patchContentLimit
    std::size_t unmade = 0;    // pairs this build of the tool cannot patch (see makesPatches)
};

// Makes and stores the patch of every pair (a content of the last `from` releases, a different
// content of `release` at the same path, or, for a file that moved, under the same name in
// another folder), keeping those at most half the size of what the chunk delta would send;
// patches already stored are taken as they are. In the batch protocol: all written, one flush,
// then named. False with `error` when the store cannot be read or written.
bool writePatches(const PatchWork& work, const update::Manifest& release, Patched& patched,
                  std::string& error);

// Writes patchlists/<manifestSha256> listing `offers`, when there are any, durably and before
// the release that names them.
bool writePatchList(const std::filesystem::path& store, const std::string& manifestSha256,
                    const std::vector<update::PatchOffer>& offers, std::string& error);

}  // namespace release
