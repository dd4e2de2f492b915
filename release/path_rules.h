// Why a path breaks the manifest's rule for safe paths, in words a publisher can act on.
// update::safePath stays the judge; this only explains its verdict.
#pragma once

#include <string>

namespace release {

// Empty when update::safePath(path) accepts `path`; else a lowercase reason without a final full
// stop, such as "has the character '+' (only letters, digits, space, '-', '.' and '_' are
// allowed)".
std::string unsafePathReason(const std::string& path);

}  // namespace release
