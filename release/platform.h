// The platform operations of mirask-release: listing and status of files, streamed reads,
// durable writes, the store lock, the console and the text form of paths. posix/platform.cpp
// and win32/platform.cpp define them. Nothing here throws: a failure comes back as false with
// one line of text naming the path and the system's reason. Safe on any thread, one object per
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace release {

// UTF-8 text of a path, for messages and manifest paths; never fails (unpaired UTF-16 halves on
// Windows become U+FFFD).
std::string utf8(const std::filesystem::path& path);

// The path that UTF-8 `text` names.
std::filesystem::path pathFromUtf8(const std::string& text);

// The program's arguments after its own name, as UTF-8.
std::vector<std::string> commandArguments(int argc, char** argv);

// True when standard output is a terminal (progress lines are shown only there).
bool stdoutIsTerminal();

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
bool markExecutable(const std::filesystem::path& path, bool& marked, std::string& error);

struct FolderEntry {
    std::string name;  // UTF-8
    FileStatus status;
};

// The entries of `folder` except "." and "..", in no particular order.
bool listFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string& error);

// Reads one file from its start, block by block.
class FileReader {
  public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool open(const std::filesystem::path& path, std::string& error);
    // Up to `capacity` bytes into `buffer`; `count` is 0 only at the end of the file.
    bool read(char* buffer, std::size_t capacity, std::size_t& count, std::string& error);
    bool seek(std::uint64_t offset, std::string& error);

  private:
    std::intptr_t handle = -1;
    std::string name;  // UTF-8, for messages
};

// A new file written under a temporary name and put in place only once all of it is on disk:
// a reader of the final name sees the old file or the whole new one, even after a power cut.
// Destroyed before commit(), it deletes the temporary file.
class FileWriter {
  public:
    FileWriter() = default;
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates (or empties) `temporary`.
    bool open(const std::filesystem::path& temporary, std::string& error);
    bool write(const char* bytes, std::size_t count, std::string& error);
    // Flushes the content to disk, closes, moves the temporary file over `target` (replacing
    // it) and flushes the folder entry where the platform allows.
    bool commit(const std::filesystem::path& target, std::string& error);
    // For a batch of files: closes and keeps the temporary file, which flushWritten() then puts
    // on disk together with the others, and moveWritten() gives its name.
    bool finish(std::string& error);

  private:
    void discard();

    std::intptr_t handle = -1;
    std::filesystem::path temporaryPath;
};

// After it returns, the content of every file closed so far below `folder` is on disk: one
// flush of the whole file system on Linux; on Windows, which has none for a user, each file's
// content was flushed by FileWriter::finish().
bool flushWritten(const std::filesystem::path& folder, std::string& error);

// Moves a file closed by FileWriter::finish() and flushed by flushWritten() over `target`,
// replacing it; flushFolder() then puts the moves into a folder on disk.
bool moveWritten(const std::filesystem::path& temporary, const std::filesystem::path& target,
                 std::string& error);
void flushFolder(const std::filesystem::path& folder);

// An exclusive lock on a store, held by one process at a time and released when the object
// goes (or the process dies). The lock file stays in the store.
class StoreLock {
  public:
    StoreLock() = default;
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // False at once, with "STORE is in use by another publish or prune", when someone holds it.
    bool acquire(const std::filesystem::path& store, std::string& error);
    // The same for a reader that changes nothing: shares the lock with other readers, and
    // neither creates nor writes the lock file, so a read-only store can be read. True without
    // a lock when the store has no lock file.
    bool acquireShared(const std::filesystem::path& store, std::string& error);

  private:
    std::intptr_t handle = -1;
};

// The name of the lock file at the top of a store.
inline constexpr const char* lockFileName = "mirask-release.lock";

}  // namespace release
