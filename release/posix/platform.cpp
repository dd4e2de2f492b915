/*
 * Wraps the POSIX calls for file status, folder listing, reading, writing and store locks, turning
 * failures into a false result and, where there is an error argument, a message naming the path.
 * Written data first goes to a temporary file and takes its final name by rename. One file can do
 * that through open, write and commit. A batch can use finish for its files, then flushWritten,
 * moveWritten and flushFolder, which spreads the cost of flushing. Reader, writer and lock objects
 * keep their descriptor in handle, where a negative value means nothing is open.
 */
#include "release/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace release {
namespace {

// The one place that turns an errno into text.
std::string failure(const std::string& what, const std::filesystem::path& path, int code) {
    return what + " " + path.string() + ": " + strerror(code);
}

// Only regular files carry a size. The link case can arise only from calls that do not follow
// links, such as lstat.
FileStatus statusOf(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return {Kind::file, static_cast<std::uint64_t>(info.st_size)};
    if (S_ISDIR(info.st_mode)) return {Kind::folder, 0};
    if (S_ISLNK(info.st_mode)) return {Kind::link, 0};
    return {Kind::other, 0};
}

// Makes a rename in the folder durable, as far as possible: failures are not reported. A bare name
// such as "a.txt" has an empty parent, so the current folder is flushed.
void syncFolderOf(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    int fd = open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

std::string utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::path(text); }

std::vector<std::string> commandArguments(int argc, char** argv) {
    // Skips the program name. With argc 0 both ends are argv, giving an empty list.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// Describes a link itself rather than its target. Any failure, not just a missing path, gives the
// default status.
FileStatus fileStatus(const std::filesystem::path& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return {};
    return statusOf(info);
}

// Follows links, so a link to a folder counts as a folder and a dangling link gives the default
// status.
FileStatus targetStatus(const std::filesystem::path& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return {};
    return statusOf(info);
}

// Adds execute permission to a regular file starting with an ELF header or "#!". Other files
// succeed unchanged; marked is true only when the mode really changed.
bool markExecutable(const std::filesystem::path& path, bool& marked, std::string& error) {
    marked = false;
    // O_NONBLOCK keeps a named pipe without a writer from hanging the open; O_NOFOLLOW makes a
    // link fail here instead of changing its target.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = failure("cannot read", path, errno);
        return false;
    }
    struct stat info;
    char head[4] = {};
    ssize_t got = 0;
    bool ok = fstat(fd, &info) == 0;
    if (ok && S_ISREG(info.st_mode)) {
        while ((got = pread(fd, head, sizeof(head), 0)) < 0 && errno == EINTR) {
        }
        ok = got >= 0;
    }
    // Saved now because the close below may overwrite errno.
    int code = errno;
    // The checks on got keep short files out: three bytes of an ELF header or a lone "#" do not
    // match.
    const bool program = ok && S_ISREG(info.st_mode) &&
                         ((got == 4 && std::memcmp(head,
                                                   "\x7F"
                                                   "ELF",
                                                   4) == 0) ||
                          (got >= 2 && head[0] == '#' && head[1] == '!'));
    // Whoever may read may also execute: 0644 gives 0444 >> 2 = 0111, so 0755, while 0640 becomes
    // 0750.
    const mode_t wanted = info.st_mode | ((info.st_mode & 0444) >> 2);
    if (ok && program && wanted != info.st_mode) {
        // The mask drops the file type bits that st_mode also holds.
        ok = fchmod(fd, wanted & 07777) == 0;
        code = errno;
        marked = ok;
    }
    close(fd);
    if (!ok) error = failure("cannot make executable", path, code);
    return ok;
}

// Lists one level, without descending. On failure entries may hold the part read so far.
bool listFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string& error) {
    entries.clear();
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        int code = errno;
        if (fd >= 0) close(fd);
        error = failure("cannot list", folder, code);
        return false;
    }
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
        // them apart.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0) {
                error = failure("cannot list", folder, errno);
                ok = false;
            }
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            error = failure("cannot read", folder / name, errno);
            ok = false;
            break;
        }
        entries.push_back({name, statusOf(info)});
    }
    // Also closes fd, which the stream took over in fdopendir.
    closedir(dir);
    return ok;
}

FileReader::~FileReader() {
    if (handle >= 0) close(static_cast<int>(handle));
}

bool FileReader::open(const std::filesystem::path& path, std::string& error) {
    name = path.string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = failure("cannot read", path, errno);
        return false;
    }
    handle = fd;
    // Only a hint for read-ahead, so its result is ignored.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// May deliver fewer bytes than capacity; a count of 0 with a true result means end of file.
bool FileReader::read(char* buffer, std::size_t capacity, std::size_t& count, std::string& error) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle), buffer, capacity);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = failure("cannot read", name, errno);
            return false;
        }
        count = static_cast<std::size_t>(n);
        return true;
    }
}

bool FileReader::seek(std::uint64_t offset, std::string& error) {
    if (lseek(static_cast<int>(handle), static_cast<off_t>(offset), SEEK_SET) < 0) {
        error = failure("cannot read", name, errno);
        return false;
    }
    return true;
}

FileWriter::~FileWriter() { discard(); }

// Deletes the temporary file only while it is still open, so the destructor leaves committed or
// finished files alone.
void FileWriter::discard() {
    if (handle >= 0) {
        close(static_cast<int>(handle));
        handle = -1;
        unlink(temporaryPath.c_str());
    }
}

bool FileWriter::open(const std::filesystem::path& temporary, std::string& error) {
    discard();
    temporaryPath = temporary;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = failure("cannot write", temporary, errno);
        return false;
    }
    handle = fd;
    return true;
}

// Loops because one write may take only part of the bytes. A result of 0 sets no errno and is
// reported as a full disk.
bool FileWriter::write(const char* bytes, std::size_t count, std::string& error) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(static_cast<int>(handle), bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = failure("cannot write", temporaryPath, n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The data is flushed before the rename, so that after a crash the target name does not stand for
// half-written content. The folder flush then makes the new name durable.
bool FileWriter::commit(const std::filesystem::path& target, std::string& error) {
    int fd = static_cast<int>(handle);
    if (fsync(fd) != 0) {
        error = failure("cannot write", temporaryPath, errno);
        discard();
        return false;
    }
    // Cleared before closing so that the destructor cannot close the same number again. discard
    // then does nothing, hence the explicit unlink calls below.
    handle = -1;
    if (close(fd) != 0) {
        error = failure("cannot write", temporaryPath, errno);
        unlink(temporaryPath.c_str());
        return false;
    }
    if (rename(temporaryPath.c_str(), target.c_str()) != 0) {
        error = failure("cannot replace", target, errno);
        unlink(temporaryPath.c_str());
        return false;
    }
    syncFolderOf(target);
    return true;
}

// Closes the file under its temporary name without flushing it; flushWritten has to run before
// moveWritten if the content must survive a crash.
bool FileWriter::finish(std::string& error) {
    int fd = static_cast<int>(handle);
    handle = -1;
    if (::close(fd) != 0) {
        error = failure("cannot write", temporaryPath, errno);
        unlink(temporaryPath.c_str());
        return false;
    }
    return true;
}

bool flushWritten(const std::filesystem::path& folder, std::string& error) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Flushes the whole file system holding the folder, covering many finished files in one call.
    bool flushed = fd >= 0 && syncfs(fd) == 0;
    if (!flushed) error = failure("cannot write", folder, errno);
    if (fd >= 0) ::close(fd);
    return flushed;
}

bool moveWritten(const std::filesystem::path& temporary, const std::filesystem::path& target,
                 std::string& error) {
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        error = failure("cannot replace", target, errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The added "." makes the folder itself the parent that gets flushed: "store/." has the parent
// "store".
void flushFolder(const std::filesystem::path& folder) { syncFolderOf(folder / "."); }

bool StoreLock::acquireShared(const std::filesystem::path& store, std::string& error) {
    const std::filesystem::path path = store / lockFileName;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // With no lock file there is nothing to hold: this succeeds without a lock and creates
    // nothing.
    if (fd < 0 && errno == ENOENT) return true;
    if (fd < 0) {
        error = failure("cannot lock", path, errno);
        return false;
    }
    // Shared holders coexist but conflict with the exclusive lock of acquire. LOCK_NB fails at
    // once instead of waiting.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        int code = errno;
        close(fd);
        error = code == EWOULDBLOCK ? store.string() + " is in use by another publish or prune"
                                    : failure("cannot lock", path, code);
        return false;
    }
    handle = fd;
    return true;
}

StoreLock::~StoreLock() {
    if (handle >= 0) close(static_cast<int>(handle));  // releases the lock
}

// Creates the lock file if needed, so the store must be writable. The file stays after release;
// the lock lives on the open descriptor, not in the file's existence.
bool StoreLock::acquire(const std::filesystem::path& store, std::string& error) {
    const std::filesystem::path path = store / lockFileName;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = failure("cannot lock", path, errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        close(fd);
        error = code == EWOULDBLOCK ? store.string() + " is in use by another publish or prune"
                                    : failure("cannot lock", path, code);
        return false;
    }
    handle = fd;
    return true;
}

}  // namespace release
