/*
 * Gives the tests the POSIX side of the platform helpers: CA trust through the environment and
 * folder sizes through stat, with 0 on failure.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include "tests/support.h"

namespace testing_support {

void trustTestCa(const std::filesystem::path& caFile) {
    setenv("CURL_CA_BUNDLE", caFile.c_str(), 1);
}

std::uint64_t folderSize(const std::filesystem::path& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace testing_support
