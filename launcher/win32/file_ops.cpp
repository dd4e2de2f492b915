/*
 * Creates, deletes, lists, writes and moves files and folders through Win32, passing paths through
 * longPath first. Calls that take a reason fill it through failed(), while the folder and delete
 * helpers drop their errors. New content goes through ExclusiveFile (open, write, close), is
 * flushed to disk and only then moved over its target. The close has to come before the flush,
 * which opens the file again and is refused while the exclusive handle is open.
 */
#include "launcher/file_ops.h"

#include <windows.h>

#include <algorithm>

#include "launcher/win32/long_path.h"
#include "launcher/win32/native.h"

// Reports nothing: an existing folder and a missing parent look alike to the caller. Only the last
// part of the path is created.
void createDirectory(const std::wstring& path) {
    CreateDirectoryW(longPath(path).c_str(), nullptr);
}

namespace {

// Clears the read-only attribute of the file `path` (never of a folder); false when it had none
// or keeps it.
bool clearReadOnly(const std::wstring& path) {
    // The path is used as given, so callers apply longPath themselves.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !(attributes & FILE_ATTRIBUTE_READONLY)) {
        return false;
    }
    // True means the attribute really changed, which is what makes a second try by the caller
    // worthwhile.
    return SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

}  // namespace

// A player or a tool may have made a file read-only; the release still owns it.
void deleteFile(const std::wstring& path) {
    const std::wstring local = longPath(path);
    // The error is read before clearReadOnly makes calls that could replace it. A file that is
    // missing or in use is passed over silently.
    if (!DeleteFileW(local.c_str()) && GetLastError() == ERROR_ACCESS_DENIED &&
        clearReadOnly(local)) {
        DeleteFileW(local.c_str());
    }
}

bool exists(const std::wstring& path) {
    // True for folders too. Attributes that cannot be read count as absence, whatever the cause.
    return GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(longPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Works depth first, so a folder that held only empty folders is itself empty by the time it is
// tried. With a\b\c and no files, c goes first, then b, then a; one file in b keeps both b and a.
void removeEmptyFolders(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(longPath(path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // A junction or link is left alone, and so keeps its parent.
            if (name != L"." && name != L".." &&
                (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                removeEmptyFolders(path + L"\\" + name);
            }
        } while (FindNextFileW(find, &entry));
        // An open search handle would hold the folder, so it is closed before the removal.
        FindClose(find);
    }
    // Windows refuses to remove a folder with anything in it, so no check for files is needed.
    RemoveDirectoryW(longPath(path).c_str());
}

// MOVEFILE_REPLACE_EXISTING is refused for a folder.
void renameFolder(const std::wstring& from, const std::wstring& to) { moveEntry(from, to, 0); }

std::vector<std::wstring> folderEntries(const std::wstring& path) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(longPath(path + L"\\*").c_str(), &entry);
    // A folder that cannot be read gives the same empty list as one without entries.
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

bool fileIdentity(const std::wstring& path, FileIdentity& identity) {
    // Asks for no read or write access, as only metadata is wanted. FILE_FLAG_BACKUP_SEMANTICS is
    // what lets CreateFileW open a folder.
    HANDLE file = CreateFileW(longPath(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok) return false;
    identity.volume = info.dwVolumeSerialNumber;
    // Widened before the shift, since a DWORD has only 32 bits: high 1 and low 2 give 0x100000002.
    identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool ExclusiveFile::open(const std::wstring& name, std::string* reason) {
    path = name;
    // Share mode 0 refuses other opens until close(), and CREATE_ALWAYS empties a file that
    // already exists.
    HANDLE file = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed(reason, "cannot write", path, GetLastError());
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool ExclusiveFile::write(const char* bytes, std::size_t count, std::string* reason) {
    while (count > 0) {
        // WriteFile takes a 32-bit count, so large buffers go in pieces of at most 1 GiB: 2.5 GiB
        // takes three calls. The minimum is taken before the cast, which would otherwise cut off
        // high bits.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle), bytes, piece, &written, nullptr) ||
            written != piece) {
            return failed(reason, "cannot write", path, GetLastError());
        }
        bytes += piece;
        count -= piece;
    }
    return true;
}

bool ExclusiveFile::close(std::string* reason) {
    if (handle == invalid) return true;
    const HANDLE file = reinterpret_cast<HANDLE>(handle);
    // Cleared before CloseHandle, so that a second close() returns true and never touches the old
    // handle, even after a failure.
    handle = invalid;
    if (!CloseHandle(file)) return failed(reason, "cannot write", path, GetLastError());
    return true;
}

// The write-through move puts the name on disk, not the content: without this a power cut can
// leave the new name on a file of zeros.
bool flushContent(const std::wstring& path, std::string* reason) {
    // FlushFileBuffers needs a handle with write access.
    HANDLE file = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed(reason, "cannot write", path, GetLastError());
    const bool flushed = FlushFileBuffers(file);
    // Saved now because CloseHandle may change the last error.
    const DWORD code = GetLastError();
    CloseHandle(file);
    return flushed || failed(reason, "cannot write", path, code);
}

// Gives 0 for success, otherwise the Windows error code.
DWORD moveEntry(const std::wstring& from, const std::wstring& to, DWORD flags) {
    return MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), flags) ? 0 : GetLastError();
}

namespace {

// Access is denied for a target that is open, read-only or a folder: only the first is "in use".
Replaced moveOver(const std::wstring& from, const std::wstring& to, DWORD flags,
                  std::string* reason) {
    DWORD code = moveEntry(from, to, flags);
    // One retry at most, and only if the target had a read-only attribute that could be cleared.
    if (code == ERROR_ACCESS_DENIED && clearReadOnly(longPath(to)))
        code = moveEntry(from, to, flags);
    if (code == 0) return Replaced::yes;
    failed(reason, "cannot replace", to, code);
    const DWORD attributes = GetFileAttributesW(longPath(to).c_str());
    // A folder in the way also gives access denied, but waiting for it to be released would not
    // help.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Replaced::failed;
    }
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? Replaced::inUse
                                                                          : Replaced::failed;
}

}  // namespace

// Flushes the content before the rename, so a failed flush leaves the target untouched.
Replaced replaceFile(const std::wstring& from, const std::wstring& to, std::string* reason) {
    if (!flushContent(from, reason)) return Replaced::failed;
    return moveOver(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, reason);
}

// A user has no flush of a whole volume (it needs administrator rights): each file on its own.
bool flushWritten(const std::wstring&, const std::vector<std::wstring>& files,
                  std::string* reason) {
    // Stops at the first file that fails, leaving the later ones unflushed.
    for (const auto& file : files) {
        if (!flushContent(file, reason)) return false;
    }
    return true;
}

// Does not flush the content itself, unlike replaceFile: the caller does that beforehand, for
// instance with flushWritten. Without MOVEFILE_COPY_ALLOWED, a move to another volume fails.
Replaced moveFile(const std::wstring& from, const std::wstring& to, std::string* reason) {
    return moveOver(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, reason);
}

// Each move was written through.
void syncFolder(const std::wstring&) {}
