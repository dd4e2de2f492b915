#include "launcher/file_ops.h"

#include <windows.h>

#include "launcher/win32/long_path.h"

void createDirectory(const std::wstring& path) { CreateDirectoryW(longPath(path).c_str(), nullptr); }

namespace {

// Clears the read-only attribute of the file `path` (never of a folder); false when it had none
// or keeps it.
bool clearReadOnly(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !(attributes & FILE_ATTRIBUTE_READONLY)) {
        return false;
    }
    return SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

}  // namespace

// A player or a tool may have made a file read-only; the release still owns it.
void deleteFile(const std::wstring& path) {
    const std::wstring local = longPath(path);
    if (!DeleteFileW(local.c_str()) && GetLastError() == ERROR_ACCESS_DENIED &&
        clearReadOnly(local)) {
        DeleteFileW(local.c_str());
    }
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(longPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void removeEmptyFolders(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(longPath(path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // A junction or link is left alone, and so keeps its parent.
            if (name != L"." && name != L".." && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                removeEmptyFolders(path + L"\\" + name);
            }
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryW(longPath(path).c_str());
}

std::vector<std::wstring> folderEntries(const std::wstring& path) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(longPath(path + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

bool fileIdentity(const std::wstring& path, FileIdentity& identity) {
    HANDLE file =
        CreateFileW(longPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok) return false;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

ExclusiveFile::ExclusiveFile(const std::wstring& path) {
    HANDLE file = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) handle = reinterpret_cast<std::intptr_t>(file);
}

bool ExclusiveFile::write(const char* bytes, std::uint32_t count) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), bytes, count, &written, nullptr)) return false;
    return written == count;
}

void ExclusiveFile::close() {
    if (handle == invalid) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = invalid;
}

namespace {

// The write-through move puts the name on disk, not the content: without this a power cut can
// leave the new name on a file of zeros.
bool flushContent(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool flushed = FlushFileBuffers(file);
    CloseHandle(file);
    return flushed;
}

// Access is denied for a target that is open, read-only or a folder: only the first is "in use".
Replaced moveOver(const std::wstring& from, const std::wstring& to, DWORD flags) {
    const std::wstring source = longPath(from);
    const std::wstring target = longPath(to);
    if (MoveFileExW(source.c_str(), target.c_str(), flags)) return Replaced::yes;
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && clearReadOnly(target)) {
        if (MoveFileExW(source.c_str(), target.c_str(), flags)) return Replaced::yes;
        code = GetLastError();
    }
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Replaced::failed;
    }
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? Replaced::inUse
                                                                          : Replaced::failed;
}

}  // namespace

Replaced replaceFile(const std::wstring& from, const std::wstring& to) {
    if (!flushContent(longPath(from))) return Replaced::failed;
    return moveOver(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

Replaced moveFile(const std::wstring& from, const std::wstring& to) {
    return moveOver(from, to, MOVEFILE_REPLACE_EXISTING);
}

// Flushing a whole volume needs rights a player does not have.
bool syncFileSystem(const std::wstring&) { return false; }

void syncFolder(const std::wstring&) {}
