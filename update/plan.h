// The update plan: which files of a target release to download and which installed files to
// delete. Decided by the manifests' entries alone; the caller's presence test is the only
// contact with the disk and is asked only about files whose recorded digest and size already
// match the target.
#pragma once

#include <string>
#include <vector>

#include "update/manifest.h"

namespace update {

struct Plan {
    std::vector<std::string> fetch;   // target paths to download, in path order
    std::vector<std::string> remove;  // installed paths the target no longer lists, in path order

    friend bool operator==(const Plan&, const Plan&) = default;
};

// `present(path, size)` answers whether the file at `path` exists with exactly `size` bytes. It
// is called at most once per target entry, in path order, with the target's path and size.
template <typename Present>
Plan plan(const Manifest& installed, const Manifest& target, Present present) {
    Plan result;
    // Both maps are in path order: one walk through each finds every path of the other.
    auto it = installed.files.begin();
    for (const auto& [path, file] : target.files) {
        while (it != installed.files.end() && it->first < path)
            result.remove.push_back((it++)->first);
        const bool listed = it != installed.files.end() && it->first == path;
        if (!listed || it->second.sha256 != file.sha256 || it->second.size != file.size ||
            !present(path, file.size)) {
            result.fetch.push_back(path);
        }
        if (listed) ++it;
    }
    for (; it != installed.files.end(); ++it) result.remove.push_back(it->first);
    return result;
}

}  // namespace update
