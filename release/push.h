// push: a store onto S3 protocol object storage, in the order that never shows a player a
// manifest.txt whose contents are missing, and push --prune, which deletes what the store no
// longer holds. The command (push.cpp) checks the command line; the work is pushStore(), which
// the Linux build defines over libcurl (push_s3.cpp) and the Windows build declines
// (win32/push_unavailable.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "release/tool.h"

namespace release {

struct PushRequest {
    std::filesystem::path store;
    std::string storeText;    // as given, for messages
    std::string destination;  // "s3://BUCKET/PREFIX" as given
    std::string endpoint;     // --endpoint, or empty
    std::string publicUrl;    // --public-url ending in "/", or empty
    unsigned jobs = 8;
    bool dryRun = false;
    bool prune = false;
    std::uint32_t graceDays = 7;
};

// The exit code; everything it has to say goes to `console`.
int pushStore(const PushRequest& request, Console& console);

}  // namespace release
