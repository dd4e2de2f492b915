// The Windows file layer's calls that only the publisher's tool makes.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "launcher/file_ops.h"
#include "launcher/win32/long_path.h"
#include "launcher/win32/native.h"

// WideCharToMultiByte runs twice, once to measure and once to fill. The length is passed
// explicitly, so no terminator is counted: the three units of "aéb" measure 4 bytes and the string
// holds exactly those. Empty text returns early because the call treats a length of 0 as an error.
std::string utf8Of(const std::wstring& wide) {
    if (wide.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

namespace {

// Every path the system is handed is in the long form, so the tool, like the launcher, needs no
// long-path system setting. Reasons name the path as given.
std::wstring systemPath(const std::filesystem::path& path) { return longPath(path.native()); }

// The order of the tests matters: a junction carries both the reparse and the directory bit and
// has to come out as a link, not as a folder to walk into.
FileStatus statusOf(DWORD attributes, DWORD sizeHigh, DWORD sizeLow) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return {Kind::link, 0};
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {Kind::folder, 0};
    if (attributes & FILE_ATTRIBUTE_DEVICE) return {Kind::other, 0};
    // The size arrives in two 32-bit halves: high 1 and low 5 make 4294967301. The cast comes
    // first, since shifting a 32-bit value by 32 is undefined.
    return {Kind::file, (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow};
}

// The classes keep their handle as an integer, where -1 is INVALID_HANDLE_VALUE; the destructors
// compare against that.
HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::wstring localOf(const std::filesystem::path& path) { return path.native(); }

std::string utf8(const std::filesystem::path& path) { return utf8Of(path.native()); }

// The way back from utf8, with the same measure-then-fill pair of calls. With flags 0, malformed
// bytes become replacement characters instead of failing the conversion.
std::filesystem::path pathFromUtf8(const std::string& text) {
    if (text.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return std::filesystem::path(wide);
}

// Does not follow links: a link is reported as one. Any failure, a missing file or a refused query
// alike, gives the default FileStatus.
FileStatus fileStatus(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &data)) return {};
    return statusOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
}

// Like fileStatus, but a link is answered with the kind and size of what it leads to. Only links
// pay for the extra open, which asks for no read access and needs the backup flag to open folders.
FileStatus targetStatus(const std::filesystem::path& path) {
    const std::wstring local = systemPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(local.c_str(), GetFileExInfoStandard, &data)) return {};
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return statusOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
    }
    // A link or junction: opening it reaches what it leads to.
    HANDLE target =
        CreateFileW(local.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A link whose target is gone or cannot be opened ends here, with the same answer as a missing
    // file.
    if (target == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL known = GetFileInformationByHandle(target, &info);
    CloseHandle(target);
    if (!known) return {};
    // The bit is masked because what was opened may still carry it, and statusOf would then call
    // the target a link.
    return statusOf(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT),
                    info.nFileSizeHigh, info.nFileSizeLow);
}

// Windows keeps no executable bit on files, so this succeeds and tells the caller through `marked`
// that nothing was changed.
bool markExecutable(const std::filesystem::path&, bool& marked, std::string*) {
    marked = false;
    return true;
}

// Gives the direct children only, in the order the system returns them. After a failure partway,
// `entries` still holds what was read so far, so only a true result means a full list.
bool listFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string* reason) {
    entries.clear();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(systemPath(folder / L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return failed(reason, "cannot list", folder.native(), GetLastError());
    }
    bool ok = true;
    do {
        std::wstring name = data.cFileName;
        // In a do-while loop, `continue` still evaluates the condition, so the search moves on.
        if (name == L"." || name == L"..") continue;
        entries.push_back(
            {utf8Of(name), statusOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow)});
    } while (FindNextFileW(find, &data));
    // Read before FindClose, which could overwrite it. Running out of entries is the normal end;
    // another code means the listing was cut short.
    DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) ok = failed(reason, "cannot list", folder.native(), code);
    FindClose(find);
    return ok;
}

FileReader::~FileReader() {
    if (handle != -1) CloseHandle(asHandle(handle));
}

// Without write sharing, the open fails while someone is writing the file, and later writers are
// refused; renaming and deleting stay possible. `handle` is set only on success.
bool FileReader::open(const std::filesystem::path& name, std::string* reason) {
    path = name;
    HANDLE file =
        CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return failed(reason, "cannot read", path.native(), GetLastError());
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

// May deliver less than `capacity`, so callers loop; true with a count of 0 is the end of the
// file. On failure `count` is left as it was.
bool FileReader::read(char* buffer, std::size_t capacity, std::size_t& count, std::string* reason) {
    DWORD got = 0;
    // Capped at 1 GiB because ReadFile takes 32 bits: a capacity of exactly 4 GiB would be cut to
    // 0 and look like the end.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
    if (!ReadFile(asHandle(handle), buffer, want, &got, nullptr)) {
        return failed(reason, "cannot read", path.native(), GetLastError());
    }
    count = got;
    return true;
}

// Counts from the start of the file. A position past the end is accepted, and the next read then
// gives 0 bytes.
bool FileReader::seek(std::uint64_t offset, std::string* reason) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(asHandle(handle), position, nullptr, FILE_BEGIN)) {
        return failed(reason, "cannot read", path.native(), GetLastError());
    }
    return true;
}

// Asks the open handle, not the name, so the answer fits the data being read even if the name has
// since been moved to another file.
bool FileReader::status(FileStatus& status, std::string* reason) const {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(asHandle(handle), &info)) {
        return failed(reason, "cannot read", path.native(), GetLastError());
    }
    status = statusOf(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow);
    return true;
}

FileLock::~FileLock() {
    if (handle != -1) CloseHandle(asHandle(handle));  // releases the lock
}

// Never waits. The lock lasts as long as this object keeps the handle; exclusive mode creates a
// missing file, shared mode does not.
FileLock::Result FileLock::acquire(const std::filesystem::path& path, Mode mode,
                                   std::string* reason) {
    const bool shared = mode == Mode::shared;
    HANDLE file =
        CreateFileW(systemPath(path).c_str(), shared ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    shared ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // With no file there is nothing to lock, so a shared request counts as granted and
        // `handle` stays unset. A missing folder is a different code and fails.
        if (shared && code == ERROR_FILE_NOT_FOUND) return Result::locked;
        failed(reason, "cannot lock", path.native(), code);
        return Result::failed;
    }
    // Offset 0 with the largest length covers the file at any size, even an empty one just
    // created.
    OVERLAPPED whole = {};
    if (!LockFileEx(file, (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    MAXDWORD, MAXDWORD, &whole)) {
        const DWORD code = GetLastError();
        CloseHandle(file);
        if (code == ERROR_LOCK_VIOLATION) return Result::held;
        failed(reason, "cannot lock", path.native(), code);
        return Result::failed;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return Result::locked;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
Placed placeNew(const std::wstring& from, const std::wstring& to, std::string* reason) {
    // Content goes to disk before the name appears, so a crash cannot leave `to` naming unwritten
    // data.
    if (!flushContent(from, reason)) return Placed::failed;
    const DWORD code = moveEntry(from, to, MOVEFILE_WRITE_THROUGH);
    if (code == 0) return Placed::yes;
    // A taken name is an answer, not an error: `reason` is not set.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Placed::taken;
    failed(reason, "cannot create", to, code);
    return Placed::failed;
}
