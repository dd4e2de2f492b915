// Free space before a large write, for the update engine beyond the launcher's own run (sync,
// publish, the opt-in fast launcher); in engine/, which the default launcher cannot link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/update_run.h"

// The bytes an unprivileged writer may still use on the file system of `folder` (a local path
// as localPath() makes them). False when the platform cannot say.
bool freeSpace(const std::wstring& folder, std::uint64_t& available);

// "5.0 GiB", "12 B".
std::string shortSize(std::uint64_t bytes);

// "not enough disk space in WHERE (need SIZE, have SIZE)".
std::string notEnoughSpace(const std::string& where, std::uint64_t need, std::uint64_t have);

// The update run's check before its first download (RunOptions::beforeChanges), for the files
// `items` below the install folder, which the user knows as `where`: true when its file system
// has room for them or the platform cannot say; else false with notEnoughSpace(where, ...) in
// `error`. A verified PATH.part is moved into place, so the need is the files' sizes, less what
// the partial downloads a stopped run left already hold.
bool roomForDownloads(const std::vector<FetchItem>& items, const std::string& where,
                      std::string& error);
