// Free space before a large write, for the update engine beyond the launcher's own run (sync,
// publish, the opt-in fast launcher); a default launcher build never links it.
#pragma once

#include <cstdint>
#include <string>

// The bytes an unprivileged writer may still use on the file system of `folder` (a local path
// as localPath() makes them). False when the platform cannot say.
bool freeSpace(const std::wstring& folder, std::uint64_t& available);

// "5.0 GiB", "12 B".
std::string shortSize(std::uint64_t bytes);

// "not enough disk space in WHERE (need SIZE, have SIZE)".
std::string notEnoughSpace(const std::string& where, std::uint64_t need, std::uint64_t have);
