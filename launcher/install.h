// Verified installation of one file of a release: download its content by digest into
// PATH.part beside the target, hashing as the bytes arrive, check size and SHA-256, and only
// then move it over the target in one step. Runs on the update worker.
#pragma once

#include <string>

#include "update/manifest.h"

// True when the target now holds exactly `file` (size and digest); `error` is then untouched.
// On false the target is as it was, no PATH.part is left, and `error` is one of
// "cannot write PATH", a download text, "PATH arrived damaged",
// "close mirask first (PATH is in use)" or "cannot replace PATH".
bool install(const std::string& baseUrl, const std::string& path, const update::File& file,
             std::string& error);
