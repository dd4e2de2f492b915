#include "tests/support.h"

#include <windows.h>

namespace testing_support {

// The fixture imported the CA into the prefix's root store; nothing to do per process.
void trustTestCa(const std::filesystem::path&) {}

std::uint64_t folderSize(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace testing_support
