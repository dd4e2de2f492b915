// Platform file operations behind the verified installation and the update run. Paths are wide
// local paths as localPath() makes them, of any length the manifest's path rule allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Makes one directory; whether it worked is not reported (a missing directory makes the next
// step fail with its own text).
void createDirectory(const std::wstring& path);

// Deletes one file, a read-only one included; whether it worked is not reported.
void deleteFile(const std::wstring& path);

// True when anything, a directory included, exists at `path`.
bool exists(const std::wstring& path);

// True when `path` is a directory (a link to one is not).
bool isDirectory(const std::wstring& path);

// Removes the directory `path` and every directory below it that holds no file, deepest first;
// one that still holds a file (or a link) stays, and so do the directories above it. Whether
// anything was removed is not reported.
void removeEmptyFolders(const std::wstring& path);

// The names of the entries of the folder `path`, as stored ("." and ".." left out); empty when
// it cannot be read.
std::vector<std::wstring> folderEntries(const std::wstring& path);

// Which file a path leads to: equal for two paths that name the same file on disk (same
// volume and index on Windows, device and inode on Linux), also through letter case.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
bool fileIdentity(const std::wstring& path, FileIdentity& identity);

// A file created (or emptied) for writing, with no other opener admitted while it is open.
class ExclusiveFile {
  public:
    explicit ExclusiveFile(const std::wstring& path);
    ~ExclusiveFile() { close(); }
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    bool isOpen() const { return handle != invalid; }
    // True when every byte was written.
    bool write(const char* bytes, std::uint32_t count);
    void close();

  private:
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t handle = invalid;
};

enum class Replaced { yes, inUse, failed };

// Moves `from` over `to` in one step, replacing what was there (a read-only file included, never
// a folder); returns once the move, and the file's content, are on disk. `inUse` when the
// platform refused because `to` is an open file.
Replaced replaceFile(const std::wstring& from, const std::wstring& to);

// The same move without waiting for the disk, for a caller that made the content durable with
// syncFileSystem() and syncs the folder with syncFolder() afterwards.
Replaced moveFile(const std::wstring& from, const std::wstring& to);

// Puts the content of every file written so far on the file system of `path` on disk, in one
// step; false when the platform has no such step (then each file is flushed on its own).
bool syncFileSystem(const std::wstring& path);

// Puts the entries of the folder `path` (the moves into it) on disk; failures are not reported.
void syncFolder(const std::wstring& path);
