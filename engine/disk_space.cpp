/*
 * Turns byte counts into readable sizes and checks, before a run's downloads, that what is still
 * to be fetched fits on the disk. The check sums the missing bytes and builds its message only
 * when room is short.
 */
#include "engine/disk_space.h"

#include <algorithm>
#include <cstdio>

#include "launcher/file_ops.h"
#include "launcher/local_files.h"

std::string shortSize(std::uint64_t bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // TiB is the last unit, so a larger value stays in it: 5000 TiB is shown as such.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    return text;
}

std::string notEnoughSpace(const std::string& where, std::uint64_t need, std::uint64_t have) {
    return "not enough disk space in " + where + " (need " + shortSize(need) + ", have " +
           shortSize(have) + ")";
}

bool roomForDownloads(const std::vector<FetchItem>& items, const std::string& where,
                      std::string& error) {
    std::uint64_t need = 0, have = 0;
    for (const auto& item : items) {
        const FileStatus part = fileStatus(pathOfLocal(localPath(item.path) + L".part"));
        const std::uint64_t held = part.kind == Kind::file ? part.size : 0;
        // Capping at the file's size keeps the unsigned subtraction from wrapping: a 120-byte part
        // of a 100-byte file adds 0.
        need += item.file.size - std::min(held, item.file.size);
    }
    const std::wstring at = folder.empty() ? std::wstring(L".") : folder;
    if (!freeSpace(at, have) || have >= need) return true;
    error = notEnoughSpace(where, need, have);
    return false;
}
