// The one file layer of the launcher and of the publisher's tool, defined once per platform
// (launcher/posix/, launcher/win32/). Every call that can fail takes an optional `reason`: the
// launcher never asks for one, so its own texts stay as they are; the tool asks, and gets one
// line, "cannot write PATH: WHY", made by the platform's one translator of its error codes.
//
// Paths. The launcher's calls take local paths: wide strings as localPath() makes them. On
// Windows they are UTF-16 as the system takes them, and every call hands them over made normal
// and in the "\\?\" form (longPath), so no length limit applies; a reason names the path as it
// was given. On Linux each unit holds one byte of the name (widen()), so every byte string,
// valid UTF-8 or not, comes back unchanged. The tool's own calls (the last part) take
// std::filesystem::path, which holds every name exactly; localOf() converts without loss.
//
// Durable writes. One file: write it under a temporary name with ExclusiveFile, then
// replaceFile(), which returns once content and name are on disk. Many files (sync and publish):
// write and close each with ExclusiveFile; flushWritten() puts the content of all of them on
// disk, in one step where the platform has one; moveFile() moves each over its target;
// syncFolder() puts each folder's moves on disk. A power cut anywhere leaves every target old,
// or whole and new.
//
// Safe on any thread for different paths.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Renames the folder `from` to `to`, which may be another spelling of the same name; whether it
// worked is not reported.
void renameFolder(const std::wstring& from, const std::wstring& to);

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

// A file created (or emptied) for writing, with no other opener admitted while it is open
// (Windows; on Linux the name alone keeps others out: only its writer uses it). Closed, not
// deleted, when the object goes.
class ExclusiveFile {
  public:
    ExclusiveFile() = default;
    explicit ExclusiveFile(const std::wstring& path, std::string* reason = nullptr) {
        open(path, reason);
    }
    ~ExclusiveFile() { close(); }
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // On an object that holds no open file.
    bool open(const std::wstring& path, std::string* reason = nullptr);
    // A new file (never one that exists) that only its owner may read: mode 0600 on Linux, what
    // the umask cannot widen; on Windows a protected access list for the current user alone,
    // who owns it. Tool only.
    bool openOwnerOnly(const std::wstring& path, std::string* reason = nullptr);
    // An existing file cut to its first `keep` bytes, written on from there: a download that
    // resumes. Update engine and tool only (engine_files.cpp), as is the next call.
    bool openToResume(const std::wstring& path, std::uint64_t keep, std::string* reason = nullptr);
    // Starts writing what was written so far to the disk without waiting for it, so that a flush
    // of many files later finds little left to do (Linux; nothing on Windows).
    void startWriteback();
    bool isOpen() const { return handle != invalid; }
    // True when every byte was written.
    bool write(const char* bytes, std::size_t count, std::string* reason = nullptr);
    // True when everything written reached the file system (not yet the disk).
    bool close(std::string* reason = nullptr);

  private:
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t handle = invalid;
    std::wstring path;
};

enum class Replaced { yes, inUse, failed };

// Moves `from` over `to` in one step, replacing what was there (a read-only file included, never
// a folder); returns once the move, and the file's content, are on disk. `inUse` when the
// platform refused because `to` is an open file.
Replaced replaceFile(const std::wstring& from, const std::wstring& to,
                     std::string* reason = nullptr);

// The batch protocol's steps. flushWritten() puts on disk the content of `files`, closed by
// ExclusiveFile, that lie on the file system of `folder` (on Linux one flush of that whole
// file system, which covers every file closed before it started). moveFile() is
// replaceFile() without waiting for the content, which flushWritten() made durable, nor for the
// folder, which syncFolder() then puts on disk (on Windows each move is written through, and
// syncFolder() has nothing to do).
bool flushWritten(const std::wstring& folder, const std::vector<std::wstring>& files,
                  std::string* reason = nullptr);
Replaced moveFile(const std::wstring& from, const std::wstring& to, std::string* reason = nullptr);
void syncFolder(const std::wstring& path);

// ---- For the publisher's tool and the engine: defined apart (file_tools.cpp, engine_files.cpp);
// the default launcher calls none of them, so the static link leaves them out.

// Gives the closed file `from` the name `to` once its content is on disk, only when nothing has
// that name (`taken`: `from` is left as it is). Never replaces a file.
enum class Placed { yes, taken, failed };
Placed placeNew(const std::wstring& from, const std::wstring& to, std::string* reason = nullptr);

// A local path as the tool's calls take it, exact for every name (engine_files.cpp).
std::filesystem::path pathOfLocal(const std::wstring& local);

// `path` as a local path of the calls above, and a name as UTF-8 for messages and back, exact
// for every name.
std::wstring localOf(const std::filesystem::path& path);
std::string utf8(const std::filesystem::path& path);
std::filesystem::path pathFromUtf8(const std::string& text);

enum class Kind { missing, file, folder, link, other };

struct FileStatus {
    Kind kind = Kind::missing;
    std::uint64_t size = 0;  // bytes of a regular file, else 0
};

// What `path` itself is: a symbolic link (or any reparse point on Windows) is not followed.
FileStatus fileStatus(const std::filesystem::path& path);

// What `path` leads to, links followed: for the folders named on the command line, which may be
// links to folders (entries inside a build are judged by fileStatus).
FileStatus targetStatus(const std::filesystem::path& path);

// Linux: when the regular file at `path` (not a link) begins with an ELF header or "#!", gives
// execute permission to everyone who may read it; `marked` tells whether its mode changed.
// Windows has no such permission: does nothing.
bool markExecutable(const std::filesystem::path& path, bool& marked, std::string* reason = nullptr);

struct FolderEntry {
    std::string name;  // UTF-8
    FileStatus status;
};

// The entries of `folder` except "." and "..", in no particular order.
bool listFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string* reason = nullptr);

// Reads one file from its start, block by block.
class FileReader {
  public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool open(const std::filesystem::path& path, std::string* reason = nullptr);
    // Up to `capacity` bytes into `buffer`; `count` is 0 only at the end of the file.
    bool read(char* buffer, std::size_t capacity, std::size_t& count,
              std::string* reason = nullptr);
    bool seek(std::uint64_t offset, std::string* reason = nullptr);
    // What the open file is (its kind and size now), whatever its path names by then.
    bool status(FileStatus& status, std::string* reason = nullptr) const;

  private:
    std::intptr_t handle = -1;
    std::filesystem::path path;  // for reasons
};

// A lock on the file `path`, made when missing, held until the object goes (or the process
// dies): exclusive for one holder at a time, or shared among readers. A shared lock neither
// makes nor writes the file, so a read-only folder can be read, and is had at once when there is
// no such file.
class FileLock {
  public:
    enum class Mode { exclusive, shared };
    enum class Result { locked, held, failed };  // held: someone else holds a lock in the way

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Never waits for another holder.
    Result acquire(const std::filesystem::path& path, Mode mode, std::string* reason = nullptr);

  private:
    std::intptr_t handle = -1;
};
