// The Linux file layer's calls that only the publisher's tool makes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "launcher/file_ops.h"
#include "launcher/local_files.h"
#include "launcher/posix/native.h"

namespace {

// Only a regular file carries its size; the rest report 0. A link shows up only if the caller used
// lstat.
FileStatus statusOf(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return {Kind::file, static_cast<std::uint64_t>(info.st_size)};
    if (S_ISDIR(info.st_mode)) return {Kind::folder, 0};
    if (S_ISLNK(info.st_mode)) return {Kind::link, 0};
    return {Kind::other, 0};
}

}  // namespace

std::wstring localOf(const std::filesystem::path& path) { return widen(path.native()); }

std::string utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::path(text); }

// O_EXCL makes an existing name an error, so the content never lands in a file that others may
// already have open.
bool ExclusiveFile::openOwnerOnly(const std::wstring& name, std::string* reason) {
    path = name;
    int fd = ::open(narrow(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failed(reason, "cannot create", narrow(path), errno);
    handle = fd;
    // The mode holds whatever the umask.
    if (fchmod(fd, 0600) != 0) {
        // Saved first, as closing and deleting may overwrite errno.
        const int code = errno;
        close();
        unlink(narrow(path).c_str());
        return failed(reason, "cannot write", narrow(path), code);
    }
    return true;
}

// Describes the path itself, so a link is reported as a link; targetStatus follows it instead.
// Both return a default FileStatus when the call fails.
FileStatus fileStatus(const std::filesystem::path& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return {};
    return statusOf(info);
}

FileStatus targetStatus(const std::filesystem::path& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return {};
    return statusOf(info);
}

// Adds execute permission to a regular file that starts as an ELF program or a "#!" script.
// Anything else succeeds unchanged, and `marked` is true only if the mode was really changed.
bool markExecutable(const std::filesystem::path& path, bool& marked, std::string* reason) {
    marked = false;
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; O_NOFOLLOW makes a link
    // fail rather than change its target.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(reason, "cannot read", path.native(), errno);
    struct stat info;
    char head[4] = {};
    ssize_t got = 0;
    bool ok = fstat(fd, &info) == 0;
    if (ok && S_ISREG(info.st_mode)) {
        while ((got = pread(fd, head, sizeof(head), 0)) < 0 && errno == EINTR) {
        }
        ok = got >= 0;
    }
    int code = errno;
    // The literal is split because "\x7FE" would be read as one longer hex escape.
    const bool program = ok && S_ISREG(info.st_mode) &&
                         ((got == 4 && std::memcmp(head,
                                                   "\x7F"
                                                   "ELF",
                                                   4) == 0) ||
                          (got >= 2 && head[0] == '#' && head[1] == '!'));
    // Whoever may read may also execute: each read bit moves two places down, so 0644 gains 0111
    // and becomes 0755, and 0640 becomes 0750.
    const mode_t wanted = info.st_mode | ((info.st_mode & 0444) >> 2);
    if (ok && program && wanted != info.st_mode) {
        // st_mode also holds the file type, which the mask removes.
        ok = fchmod(fd, wanted & 07777) == 0;
        code = errno;
        marked = ok;
    }
    close(fd);
    return ok || failed(reason, "cannot make executable", path.native(), code);
}

// On failure `entries` may hold the part read so far, so it counts only when the result is true.
bool listFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string* reason) {
    entries.clear();
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here a successful fdopendir owns the descriptor and closedir closes it; only when it
    // fails is `fd` closed by hand.
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        int code = errno;
        if (fd >= 0) close(fd);
        return failed(reason, "cannot list", folder.native(), code);
    }
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be zero before each call.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0) ok = failed(reason, "cannot list", folder.native(), errno);
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        // Looks the name up relative to the open folder, so the answer holds even if the folder is
        // renamed meanwhile.
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = failed(reason, "cannot read", (folder / name).native(), errno);
            break;
        }
        entries.push_back({name, statusOf(info)});
    }
    closedir(dir);
    return ok;
}

FileReader::~FileReader() {
    if (handle >= 0) close(static_cast<int>(handle));
}

bool FileReader::open(const std::filesystem::path& name, std::string* reason) {
    path = name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(reason, "cannot read", path.native(), errno);
    handle = fd;
    // Only a hint for read-ahead, so its result is ignored.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// May return fewer bytes than `capacity`; success with `count` 0 is the end of the file.
bool FileReader::read(char* buffer, std::size_t capacity, std::size_t& count, std::string* reason) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle), buffer, capacity);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(reason, "cannot read", path.native(), errno);
        count = static_cast<std::size_t>(n);
        return true;
    }
}

bool FileReader::seek(std::uint64_t offset, std::string* reason) {
    if (lseek(static_cast<int>(handle), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return failed(reason, "cannot read", path.native(), errno);
    }
    return true;
}

bool FileReader::status(FileStatus& status, std::string* reason) const {
    struct stat info;
    if (fstat(static_cast<int>(handle), &info) != 0) {
        return failed(reason, "cannot read", path.native(), errno);
    }
    status = statusOf(info);
    return true;
}

FileLock::~FileLock() {
    if (handle >= 0) close(static_cast<int>(handle));  // releases the lock
}

// Never waits: a lock that someone else has gives `held`, without a reason. Shared holders can
// coexist, while an exclusive one needs the file to itself and creates it if missing.
FileLock::Result FileLock::acquire(const std::filesystem::path& path, Mode mode,
                                   std::string* reason) {
    const bool shared = mode == Mode::shared;
    int fd = shared ? open(path.c_str(), O_RDONLY | O_CLOEXEC)
                    : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // With no lock file there is nothing to hold, so a shared request succeeds and the handle
    // stays unset.
    if (fd < 0 && shared && errno == ENOENT) return Result::locked;
    if (fd < 0) {
        failed(reason, "cannot lock", path.native(), errno);
        return Result::failed;
    }
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int code = errno;
        close(fd);
        if (code == EWOULDBLOCK) return Result::held;
        failed(reason, "cannot lock", path.native(), code);
        return Result::failed;
    }
    // The lock lives as long as this open descriptor, so the handle is kept until the destructor.
    handle = fd;
    return Result::locked;
}

// link() gives the whole file its name only if the name is free.
Placed placeNew(const std::wstring& from, const std::wstring& to, std::string* reason) {
    const std::string source = narrow(from);
    const std::string target = narrow(to);
    // As in replaceFile, the content is flushed before the name appears.
    if (!flushContent(source, reason)) return Placed::failed;
    if (link(source.c_str(), target.c_str()) != 0) {
        const int code = errno;
        // A taken name is an expected outcome, so `reason` stays untouched and the source file
        // remains.
        if (code == EEXIST) return Placed::taken;
        failed(reason, "cannot create", target, code);
        return Placed::failed;
    }
    // Both names lead to the same file by now, so this drops only the old one.
    unlink(source.c_str());
    syncPath(parentOf(target), O_RDONLY | O_DIRECTORY);
    return Placed::yes;
}
