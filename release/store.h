// Release stores and the manifests in them: the store's layout (manifest.txt, releases/N.txt,
// files/<sha256>), reading a manifest from a store folder, a manifest file or a base URL, small
// texts written durably, and the number formats of the tool's messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "update/manifest.h"

namespace release {

inline constexpr const char* manifestName = "manifest.txt";

// 64 lowercase hexadecimal digits: the only names prune ever deletes.
bool isContentName(const std::string& name);

// Starts with "http://" or "https://" (any letter case).
bool isUrl(const std::string& text);

// `url` ending in "/".
std::string withSlash(std::string url);

// "1 file", "2 files".
std::string countText(std::uint64_t count, const std::string& noun);
// "512 bytes"; from 1 KiB on with a rounded figure: "5368709120 bytes (5.0 GiB)".
std::string bytesText(std::uint64_t bytes);
// "5.0 GiB", "12 B".
std::string shortBytes(std::uint64_t bytes);

// The whole file when it has at most `limit` bytes.
bool readText(const std::filesystem::path& path, std::uint64_t limit, std::string& text,
              std::string& error);

// Replaces `target` by `text` through `temporary`, durably (see FileWriter).
bool writeText(const std::filesystem::path& target, const std::filesystem::path& temporary,
               const std::string& text, std::string& error);

// The text of the manifest that `source` names: a base URL (its manifest.txt; a URL ending in
// ".txt" is taken as the manifest itself), a store folder (its manifest.txt) or a manifest
// file. `label` names what was read, for messages. Like the launcher, refuses a text of
// manifestLimit bytes or more.
bool fetchManifestText(const std::string& source, std::string& label, std::string& text,
                       std::string& error);

// The same, parsed: "LABEL is not a valid manifest (see mirask-release lint)" when it is not.
bool loadManifest(const std::string& source, update::Manifest& manifest, std::string& label,
                  std::string& error);

}  // namespace release
