// The patches a release offers (patchlists/<sha256 of its manifest text>): which installed
// content each one turns into which new content, and its size, so that a run finds every patch
// it may use in one request. Pure functions on byte strings: no I/O, safe on any thread.
//
// Text, version 1: the line "patches 1", then one line per patch, "OLD NEW SIZE": the two
// contents' SHA-256 (64 lowercase hexadecimal digits each, never equal) and the patch's size in
// bytes (decimal, no leading zero, at least 1), in strictly increasing order of NEW then OLD.
// Every line ends in LF; the whole text stays below patchListLimit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

struct PatchOffer {
    std::string oldSha256;
    std::string newSha256;
    std::uint64_t size = 0;

    friend bool operator==(const PatchOffer&, const PatchOffer&) = default;
    friend auto operator<=>(const PatchOffer& a, const PatchOffer& b) {
        if (auto order = a.newSha256 <=> b.newSha256; order != 0) return order;
        return a.oldSha256 <=> b.oldSha256;
    }
};

// A patch list is below this many bytes: a run never takes more for it.
inline constexpr std::uint64_t patchListLimit = 4 << 20;

// Reads a patch list; true only when the whole text is valid, `offers` then holding its lines.
bool parsePatchList(const std::string& text, std::vector<PatchOffer>& offers);

// The text of `offers`, which must be in the list's order; writes whatever it is given.
std::string writePatchList(const std::vector<PatchOffer>& offers);

}  // namespace update
