// verify's look at a store's binary patches (patches/<old>-<new>) and patch lists
// (patchlists/<sha256 of a manifest text>): each patch must be whole within the format's bounds
// and name in its header the two contents its name names; a list must read and offer patches the
// store holds, with the sizes it gives. A listed patch that is gone with its old content is what
// prune leaves, not damage: a player holding that content falls back to a delta.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "release/tool.h"
#include "update/manifest.h"

namespace release {

struct PatchCheckRequest {
    std::string root;  // a store folder, or a base URL ending in "/"
    bool remote = false;
    std::string manifestText;  // of the release verified: names its list
    const update::Manifest* manifest = nullptr;
    // Also apply each patch whose old content the store holds, and check the SHA-256 of what it
    // makes; without it a patch is only read through, as a player's decoder would read it.
    bool deep = false;
};

struct PatchesChecked {
    std::vector<std::string> problems;  // one line each
    bool listed = false;                // the release has a patch list
    std::size_t offered = 0;            // patches its list offers
    std::size_t checked = 0;            // patches read whole, the store folder's others included
    std::size_t applied = 0;            // of those, applied to their old content (deep)
    std::uint64_t bytes = 0;            // of the patches read
};

// The release's list and each patch it offers (for a store folder, also every other patch and
// list there), drawing only the progress line on `console`.
PatchesChecked checkPatches(const PatchCheckRequest& request, Console& console);

}  // namespace release
