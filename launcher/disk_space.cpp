/*
 * Words the sizes and the message for a disk that is too full.
 */
#include "launcher/disk_space.h"

#include <cstdio>

std::string shortSize(std::uint64_t bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at TiB, the last entry of units, so larger sizes just grow the number: 1536 gives "1.5
    // KiB", 2^50 bytes give "1024.0 TiB".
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
