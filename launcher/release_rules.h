// What a release may list beyond the manifest text's own rules: nothing at or below the
// launcher's own files, and no path that an install would trip over for ever (a Windows device
// name, a file or folder where another entry's temporary file goes, a file that is also a
// folder). Names are compared ignoring letter case, as Windows does. The update check refuses a
// release that breaks any of them; the publisher's tool refuses to publish one.
#pragma once

#include <string>
#include <vector>

#include "update/manifest.h"

// The launcher's own files in the install folder, lower case.
inline constexpr const char* reservedNames[] = {"launcher-manifest.txt", "launcher.cfg",
                                                "mirask-launcher.exe"};

struct RefusedPath {
    std::string path;
    std::string reason;  // lowercase, no final full stop
};

// Every path of `release` that breaks a rule, in path order; empty when the release is fine.
std::vector<RefusedPath> refusedPaths(const update::Manifest& release);
