/*
 * Carries out the launcher's file operations with POSIX calls, turning wide paths into narrow ones
 * at the border. Calls that can explain a failure pass errno to one helper, which writes the text
 * and returns false; the others drop their errors. A file is replaced in a fixed order: flush the
 * content, rename, then sync the folder. For many files the same order is spread over
 * flushWritten, moveFile and syncFolder, and the caller has to keep it.
 */
#include "launcher/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/local_files.h"
#include "launcher/posix/native.h"

// Returns false so that callers can report and fail in one statement. The code is a parameter
// because a clean-up call in between may change errno.
bool failed(std::string* reason, const char* action, const std::string& name, int code) {
    if (reason) *reason = std::string(action) + " " + name + ": " + strerror(code);
    return false;
}

void createDirectory(const std::wstring& path) { mkdir(narrow(path).c_str(), 0777); }

void deleteFile(const std::wstring& path) { unlink(narrow(path).c_str()); }

bool exists(const std::wstring& path) {
    struct stat info;
    return stat(narrow(path).c_str(), &info) == 0;
}

// lstat does not follow links, so a link to a folder is not a folder here; removeEmptyFolders
// relies on this to stay inside its tree.
bool isDirectory(const std::wstring& path) {
    struct stat info;
    return lstat(narrow(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works from the deepest folder up, so a folder that held only empty folders is empty by its own
// turn.
void removeEmptyFolders(const std::wstring& path) {
    const std::string dir = narrow(path);
    if (DIR* entries = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::wstring below = path + L'/' + widen(name);
            if (isDirectory(below)) removeEmptyFolders(below);
        }
        closedir(entries);
    }
    // rmdir refuses a folder that still has entries, which is what keeps the files.
    rmdir(dir.c_str());
}

void renameFolder(const std::wstring& from, const std::wstring& to) {
    ::rename(narrow(from).c_str(), narrow(to).c_str());
}

std::vector<std::wstring> folderEntries(const std::wstring& path) {
    std::vector<std::wstring> names;
    if (DIR* entries = opendir(narrow(path).c_str())) {
        while (const dirent* entry = readdir(entries)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(widen(name));
        }
        closedir(entries);
    }
    return names;
}

// Device and inode together identify a file, so two paths to the same file, through a hard link or
// a symbolic one, compare equal.
bool fileIdentity(const std::wstring& path, FileIdentity& identity) {
    struct stat info;
    if (stat(narrow(path).c_str(), &info) != 0) return false;
    identity.volume = static_cast<std::uint64_t>(info.st_dev);
    identity.index = static_cast<std::uint64_t>(info.st_ino);
    return true;
}

bool ExclusiveFile::open(const std::wstring& name, std::string* reason) {
    path = name;
    int fd = ::open(narrow(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failed(reason, "cannot write", narrow(path), errno);
    handle = fd;
    return true;
}

// A single write may take only part of the bytes, so the loop goes on from `done`; one interrupted
// by a signal is repeated.
bool ExclusiveFile::write(const char* bytes, std::size_t count, std::string* reason) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(static_cast<int>(handle), bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno, so it is reported as a full disk.
        if (n <= 0) return failed(reason, "cannot write", narrow(path), n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ExclusiveFile::close(std::string* reason) {
    if (handle == invalid) return true;
    const int fd = static_cast<int>(handle);
    // Cleared before the call, so a second close does nothing even when this one fails; the
    // descriptor number may by then belong to another file.
    handle = invalid;
    if (::close(fd) != 0) return failed(reason, "cannot write", narrow(path), errno);
    return true;
}

// Serves files and folders alike, since fsync on a read-only descriptor flushes what was written
// through others.
bool syncPath(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool flushContent(const std::string& path, std::string* reason) {
    return syncPath(path, O_RDONLY) || failed(reason, "cannot write", path, errno);
}

// Keeps the slash, so "/a" gives "/" and not an empty path; "a/b" gives "a/", and a bare "b" gives
// ".".
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

namespace {

Replaced renameOver(const std::string& source, const std::string& target, std::string* reason) {
    if (::rename(source.c_str(), target.c_str()) == 0) return Replaced::yes;
    const int code = errno;
    failed(reason, "cannot replace", target, code);
    // A busy target gets its own result, so the caller can tell it from other failures; the reason
    // is filled in for both.
    return code == EBUSY || code == ETXTBSY ? Replaced::inUse : Replaced::failed;
}

}  // namespace

// The content reaches the disk before the name does, so a power cut leaves the old file or the
// whole new one, never a renamed empty one.
Replaced replaceFile(const std::wstring& from, const std::wstring& to, std::string* reason) {
    const std::string source = narrow(from);
    const std::string target = narrow(to);
    if (!flushContent(source, reason)) return Replaced::failed;
    Replaced replaced = renameOver(source, target, reason);
    // The new name is already in place, so a failed folder sync does not change the result.
    if (replaced == Replaced::yes) syncPath(parentOf(target), O_RDONLY | O_DIRECTORY);
    return replaced;
}

// One flush of the whole file system: as cheap as one file's, however many were written.
bool flushWritten(const std::wstring& folder, const std::vector<std::wstring>&,
                  std::string* reason) {
    const std::string name = narrow(folder);
    int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && syncfs(fd) == 0;
    if (!ok) failed(reason, "cannot write", name, errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

// Flushes nothing itself: the content must be on disk before, and syncFolder must follow for the
// new name to last.
Replaced moveFile(const std::wstring& from, const std::wstring& to, std::string* reason) {
    return renameOver(narrow(from), narrow(to), reason);
}

void syncFolder(const std::wstring& path) { syncPath(narrow(path), O_RDONLY | O_DIRECTORY); }
