// Makes a patch (patch_format.h) that turns one content into another, for the publisher's tool.
// Linux only: it suffix-sorts with libdivsufsort, which Debian ships for Linux alone.
//
// Method: the old content's suffix array finds, at each position of the new content, the longest
// exact match in the old; a match is taken when it beats going on at the current old offset by
// more than a few bytes. Each taken match grows backwards and forwards while more than half of
// its bytes agree, so code that moved and had its addresses shifted becomes diff bytes that are
// mostly zero and compress well; what no match covers goes whole into the extra stream.
//
// Memory: both contents and the patch, plus 4 bytes per old byte for the suffix array, under one
// byte per old byte for a filter that spares lookups where nothing can match, and a few MiB of
// block buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace patch {

// The old contents divsufsort can index: 32-bit positions.
inline constexpr std::uint64_t maxDiffOldSize = (std::uint64_t{1} << 31) - 1;

// Sets `patch` to the patch from `oldContent` to `newContent` and returns true; false with a
// one-line `error` when the old content is too large or zlib or the sort fails. When
// `workingBytes` is given, it receives the most memory the encoder held besides the two contents
// and the patch.
bool makePatch(std::string_view oldContent, std::string_view newContent, std::string& patch,
               std::string& error, std::uint64_t* workingBytes = nullptr);

}  // namespace patch
