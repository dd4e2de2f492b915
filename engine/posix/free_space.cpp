/*
 * Counts the bytes an unprivileged process may still use: f_bavail leaves out root's reserve, in
 * f_frsize units.
 */
#include <sys/statvfs.h>

#include "engine/disk_space.h"
#include "launcher/posix/native.h"

bool freeSpace(const std::wstring& folder, std::uint64_t& available) {
    struct statvfs info {};
    if (statvfs(narrow(folder).c_str(), &info) != 0) return false;
    available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
}
