// Test helpers for mirask-release: the tool run in process or as the built program, build
// folders written from a table, and snapshots that show whether a folder changed at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace release_test {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// The tool in this process, its streams captured; no progress lines.
Result tool(const std::vector<std::string>& arguments);

// The built mirask-release program, run to its end with its streams captured.
Result program(const std::vector<std::string>& arguments);

// A path as the tool's arguments take it (UTF-8).
std::string arg(const std::filesystem::path& path);

// Writes each relative path ('/' between components) with its bytes below `dir`.
void writeTree(const std::filesystem::path& dir, const std::map<std::string, std::string>& files);

// Every file and folder below `dir` by relative path ('/' between components): a file's bytes,
// or "<folder>" for a folder. Equal snapshots mean nothing was added, removed or changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// Only the files of a snapshot.
std::map<std::string, std::string> filesOf(const std::map<std::string, std::string>& snapshot);

// Lines of a text, without their LF.
std::vector<std::string> lines(const std::string& text);

// A binary patch (patch/patch_format.h) whose header names the contents of `oldSize` bytes with
// SHA-256 `oldSha256` and of `newSize` bytes with `newSha256`, and that makes `made` from its
// extra stream alone; true to its header only when `made` is that new content.
std::string patchBytes(std::uint64_t oldSize, const std::string& oldSha256, std::uint64_t newSize,
                       const std::string& newSha256, const std::string& made);

// The patch from `from` to `to` as above: a whole patch between them, the same on every
// platform (publish makes none on Windows).
std::string wholePatch(const std::string& from, const std::string& to);

// Runs `publish BUILD STORE ARGS...` and expects it to be refused: exit 1, each of `expected` on
// a line of standard error, and no change at all below `store` (nor its creation).
void expectRefusedUntouched(const std::string& name, const std::filesystem::path& build,
                            const std::filesystem::path& store,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& expected);

}  // namespace release_test
