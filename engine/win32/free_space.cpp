/*
 * Asks Windows how many bytes the calling user may still write, quotas counted.
 */
#include <windows.h>

#include "engine/disk_space.h"
#include "launcher/win32/long_path.h"

bool freeSpace(const std::wstring& folder, std::uint64_t& available) {
    ULARGE_INTEGER callerMay{};
    // A failed query leaves `available` untouched.
    if (!GetDiskFreeSpaceExW(longPath(folder).c_str(), &callerMay, nullptr, nullptr)) return false;
    available = callerMay.QuadPart;
    return true;
}
