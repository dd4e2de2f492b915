// The install folder and the launcher's local-file basics: mapping manifest paths to local
// paths, whole-file reads and the presence test of the update plan. None of them reports an
// error; each turns a failure into a plain result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The install folder with its trailing separator, as the platform's file calls take it. Set once
// before any update worker starts and only read afterwards. Never destroyed: a detached worker
// may still read it while the process exits.
extern std::wstring& folder;

// The separator of local paths: '\\' on Windows, '/' on Linux.
extern const wchar_t pathSeparator;

// One wide unit per byte, no code page: the texts handled here are ASCII.
std::wstring widen(const std::string& text);

// `folder` followed by the manifest path, with '/' turned into the platform's separator.
std::wstring localPath(const std::string& path);

// The whole file, bytes as stored; empty when it cannot be opened. A read that fails part-way
// ends the result there.
std::string readFile(const std::wstring& path);

// True when a file (not a folder, nor a link to one) exists at localPath(path) and its size is
// exactly `size` (all 64 bits).
bool present(const std::string& path, std::uint64_t size);

// Makes `dir` the install folder (tools and tests; the launcher takes its own module's folder).
void setFolder(const std::filesystem::path& dir);
