/*
 * Does the tool's file work through the wide Win32 calls, with UTF-8 text on the outside and
 * UTF-16 only at the system's edge. Readers, writers and locks keep their HANDLE as an integer in
 * which -1, the value of INVALID_HANDLE_VALUE, means nothing is open, and their destructors rely
 * on that. A file is written under a temporary name with open and write; then either commit moves
 * it into place, or finish closes it for a later moveWritten. A writer dropped before that deletes
 * its temporary file. Failures become text through one helper, which needs the error code before
 * another call can change it.
 */
#include "release/platform.h"

#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

namespace release {
namespace {

std::string fromWide(const std::wstring& wide) {
    // The conversion calls fail on a length of 0, so empty text is answered here; toWide does the
    // same.
    if (wide.empty()) return {};
    // The first call only measures, the second converts. As the length is passed in, no
    // terminating zero is counted: a single U+00E9 gives a size of 2, its two UTF-8 bytes.
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

std::wstring toWide(const std::string& text) {
    if (text.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    // With no flags set, malformed UTF-8 is replaced and not refused, so such text comes back
    // changed and raises no error.
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// The one place that turns a Windows error code into text.
std::string failure(const std::string& what, const std::filesystem::path& path, DWORD code) {
    char* message = nullptr;
    // With ALLOCATE_BUFFER the system makes the buffer and stores its address in `message`, hence
    // the cast of a pointer to a pointer. It has to go back through LocalFree once the text is
    // copied.
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string reason = length && message ? std::string(message, length) : std::string();
    if (message) LocalFree(message);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied", which fits at the end of a one-line message.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
        reason.pop_back();
    }
    // A code the system has no text for still gives something to look up.
    if (reason.empty()) reason = "error " + std::to_string(code);
    return what + " " + utf8(path) + ": " + reason;
}

FileStatus statusOf(DWORD attributes, DWORD sizeHigh, DWORD sizeLow) {
    // Links come first because a junction or a link to a folder also carries the directory
    // attribute and would otherwise pass for a real folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return {Kind::link, 0};
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {Kind::folder, 0};
    if (attributes & FILE_ATTRIBUTE_DEVICE) return {Kind::other, 0};
    // The size arrives in two halves. The high one is widened before the shift, as shifting a
    // 32-bit value by 32 is undefined: high 1 and low 5 give 4294967301.
    return {Kind::file, (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow};
}

HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::string utf8(const std::filesystem::path& path) { return fromWide(path.native()); }

std::filesystem::path pathFromUtf8(const std::string& text) {
    // Goes through UTF-16 because a path made from narrow text would be read in the ANSI code
    // page.
    return std::filesystem::path(toWide(text));
}

// The narrow arguments of main() are in the ANSI code page; the wide command line is exact.
std::vector<std::string> commandArguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return arguments;
    // Starts at 1 to leave out the program's own name.
    for (int i = 1; i < count; ++i) arguments.push_back(fromWide(wide[i]));
    LocalFree(wide);
    return arguments;
}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

// Looks at the path itself, so a link is reported as a link. Any failure, not just a missing file,
// gives the default status without an error text.
FileStatus fileStatus(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
    return statusOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
}

// Like fileStatus, but follows a link to what it leads to. The plain lookup comes first, so a file
// handle is opened only for links.
FileStatus targetStatus(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return statusOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
    }
    // A link or junction: opening it reaches what it leads to.
    HANDLE target =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A link whose target is gone ends here. The open asks for no access rights, as only
    // attributes are read, and needs FILE_FLAG_BACKUP_SEMANTICS because the target may be a
    // folder.
    if (target == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL known = GetFileInformationByHandle(target, &info);
    CloseHandle(target);
    if (!known) return {};
    // What was opened may still carry the reparse attribute. It is masked out, or statusOf would
    // answer "link" for something already followed.
    return statusOf(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT),
                    info.nFileSizeHigh, info.nFileSizeLow);
}

bool markExecutable(const std::filesystem::path&, bool& marked, std::string&) {
    // Windows has no executable permission bit to set, so this succeeds and reports that nothing
    // was marked.
    marked = false;
    return true;
}

// Gives the entries in the order the file system returns them, without sorting. If it fails
// midway, `entries` keeps what was read so far, so the result has to be checked before the list is
// used.
bool listFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string& error) {
    entries.clear();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder / L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        error = failure("cannot list", folder, GetLastError());
        return false;
    }
    bool ok = true;
    do {
        std::wstring name = data.cFileName;
        // In a do-while loop `continue` jumps to the condition, so FindNextFileW still moves on to
        // the next entry.
        if (name == L"." || name == L"..") continue;
        entries.push_back({fromWide(name),
                           statusOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow)});
    } while (FindNextFileW(find, &data));
    // The loop ends the same way at the last entry and on an error; only this code tells them
    // apart, and it is read before FindClose can change it.
    DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) {
        error = failure("cannot list", folder, code);
        ok = false;
    }
    FindClose(find);
    return ok;
}

FileReader::~FileReader() {
    if (handle != -1) CloseHandle(asHandle(handle));
}

bool FileReader::open(const std::filesystem::path& path, std::string& error) {
    name = utf8(path);
    // Others may read, rename or delete the file meanwhile but not write to it, so the bytes can't
    // change under the reader. If someone already has it open for writing, this open fails.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = failure("cannot read", path, GetLastError());
        return false;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

// Reads up to `capacity` bytes at the current position. Success with a `count` of 0 is the end of
// the file.
bool FileReader::read(char* buffer, std::size_t capacity, std::size_t& count, std::string& error) {
    DWORD got = 0;
    // ReadFile takes a 32-bit length. Without the cap a capacity of 4 GiB would be cut to 0 and
    // look like the end of the file; with it, 1 GiB is asked for.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
    if (!ReadFile(asHandle(handle), buffer, want, &got, nullptr)) {
        error = failure("cannot read", pathFromUtf8(name), GetLastError());
        return false;
    }
    count = got;
    return true;
}

// Counts from the start of the file. Going past the end is no error here; the next read then gives
// 0 bytes.
bool FileReader::seek(std::uint64_t offset, std::string& error) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(asHandle(handle), position, nullptr, FILE_BEGIN)) {
        error = failure("cannot read", pathFromUtf8(name), GetLastError());
        return false;
    }
    return true;
}

FileWriter::~FileWriter() { discard(); }

void FileWriter::discard() {
    // After commit or finish the handle is -1, so the finished file is left alone. An open one is
    // closed before the delete, because it was opened without any sharing.
    if (handle != -1) {
        CloseHandle(asHandle(handle));
        handle = -1;
        DeleteFileW(temporaryPath.c_str());
    }
}

bool FileWriter::open(const std::filesystem::path& temporary, std::string& error) {
    // Reusing a writer drops its unfinished file first. If the open below fails, the handle stays
    // -1 and discard won't delete a file this writer never held.
    discard();
    temporaryPath = temporary;
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = failure("cannot write", temporary, GetLastError());
        return false;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool FileWriter::write(const char* bytes, std::size_t count, std::string& error) {
    while (count > 0) {
        // WriteFile also takes a 32-bit length, so 3 GiB goes out as three pieces of 1 GiB. After
        // a failure the file stays open until discard or the destructor removes it.
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(asHandle(handle), bytes, piece, &written, nullptr) || written != piece) {
            error = failure("cannot write", temporaryPath, GetLastError());
            return false;
        }
        bytes += piece;
        count -= piece;
    }
    return true;
}

bool FileWriter::commit(const std::filesystem::path& target, std::string& error) {
    // The data is flushed before the move, so that after a power cut the target's name can't stand
    // for a file whose bytes never reached the disk.
    if (!FlushFileBuffers(asHandle(handle))) {
        error = failure("cannot write", temporaryPath, GetLastError());
        discard();
        return false;
    }
    // Must be closed before the move: the handle shares nothing, so the rename would fail while it
    // is open.
    CloseHandle(asHandle(handle));
    handle = -1;
    if (!MoveFileExW(temporaryPath.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = failure("cannot replace", target, GetLastError());
        // discard() does nothing once the handle is -1, so the temporary file is removed by hand.
        DeleteFileW(temporaryPath.c_str());
        return false;
    }
    return true;
}

// Ends the writing but leaves the file under its temporary name, for moveWritten to put in place.
// If the flush fails, the file is deleted.
bool FileWriter::finish(std::string& error) {
    const bool flushed = FlushFileBuffers(asHandle(handle));
    // Taken before CloseHandle, which may overwrite it. It means something only when the flush
    // failed.
    const DWORD code = GetLastError();
    CloseHandle(asHandle(handle));
    handle = -1;
    if (!flushed) {
        error = failure("cannot write", temporaryPath, code);
        DeleteFileW(temporaryPath.c_str());
    }
    return flushed;
}

// Nothing is left to do here, since finish() flushes through the open handle before closing it.
bool flushWritten(const std::filesystem::path&, std::string&) { return true; }

// Each move was written through.
void flushFolder(const std::filesystem::path&) {}

// The second half of commit for a file that finish() has closed. The temporary file is gone
// afterwards either way, moved or deleted.
bool moveWritten(const std::filesystem::path& temporary, const std::filesystem::path& target,
                 std::string& error) {
    if (!MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = failure("cannot replace", target, GetLastError());
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

// Many holders may have the shared lock at once, but none beside the exclusive one from acquire().
bool StoreLock::acquireShared(const std::filesystem::path& store, std::string& error) {
    const std::filesystem::path path = store / lockFileName;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A store without a lock file is accepted with no lock held, since a reader shouldn't have
        // to create files there. The handle stays -1, so the destructor has nothing to release.
        if (code == ERROR_FILE_NOT_FOUND) return true;
        error = failure("cannot lock", path, code);
        return false;
    }
    OVERLAPPED whole = {};
    // Locks the whole possible range from offset 0, which may reach past the end of the file, so
    // even an empty one works. It fails at once when the lock is taken and doesn't wait.
    if (!LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        DWORD code = GetLastError();
        CloseHandle(file);
        error = code == ERROR_LOCK_VIOLATION
                    ? utf8(store) + " is in use by another publish or prune"
                    : failure("cannot lock", path, code);
        return false;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

StoreLock::~StoreLock() {
    if (handle != -1) CloseHandle(asHandle(handle));  // releases the lock
}

// Takes the store for one holder alone, creating the lock file if needed. The file stays behind
// afterwards; it is the lock on it that counts, not its presence.
bool StoreLock::acquire(const std::filesystem::path& store, std::string& error) {
    const std::filesystem::path path = store / lockFileName;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = failure("cannot lock", path, GetLastError());
        return false;
    }
    OVERLAPPED whole = {};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        // Read before CloseHandle, which could replace the code that tells a busy store from a
        // real failure.
        DWORD code = GetLastError();
        CloseHandle(file);
        error = code == ERROR_LOCK_VIOLATION
                    ? utf8(store) + " is in use by another publish or prune"
                    : failure("cannot lock", path, code);
        return false;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

}  // namespace release
