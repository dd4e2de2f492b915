// Test support: a patch applied to an old content in memory, fed in pieces of one size.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "patch/patch_apply.h"

namespace patch {

struct Applied {
    bool ok = false;
    Fault fault = Fault::none;
    std::string error;
    std::string output;
    std::uint64_t written = 0;
};

inline Applied applyInPieces(const Contents& contents, std::string_view old, std::string_view patch,
                             std::size_t piece) {
    Applied applied;
    PatchApplier applier(
        contents,
        [&](std::uint64_t offset, char* bytes, std::size_t size) {
            // The applier promises reads within the old content; hold it to that.
            if (offset > old.size() || size > old.size() - offset) {
                ADD_FAILURE() << "read of " << size << " bytes at " << offset << " past the old";
                return false;
            }
            std::copy_n(old.data() + offset, size, bytes);
            return true;
        },
        [&](const char* bytes, std::size_t size) {
            applied.output.append(bytes, size);
            return true;
        });
    bool ok = true;
    for (std::size_t at = 0; ok && at < patch.size(); at += piece)
        ok = applier.add(patch.data() + at, std::min(piece, patch.size() - at));
    applied.ok = ok && applier.finish();
    applied.fault = applier.fault();
    applied.error = applier.error();
    applied.written = applier.written();
    return applied;
}

}  // namespace patch
