// The manifest checker behind `mirask-release lint`: the parser's rules and the update check's
// path rules, with the first offending line named by its number and the reason.
#pragma once

#include <cstddef>
#include <string>

#include "update/manifest.h"

namespace release {

struct LintResult {
    bool valid = false;
    std::size_t line = 0;  // 1-based number of the first bad line; 0 when no one line is at fault
    std::string reason;    // lowercase, no final full stop; empty when valid
    update::Manifest manifest;  // when valid
    // When valid but the last line has no line end: the launcher accepts that, but publish
    // always writes one, so the text may have been cut short. Empty otherwise.
    std::string warning;
};

// Judges `text` exactly as the launcher would: valid here means update::parse accepts it, no
// path is refused by refusedPaths and it is below update::manifestLimit bytes.
LintResult lintText(const std::string& text);

}  // namespace release
