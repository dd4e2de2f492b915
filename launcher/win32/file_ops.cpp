#include "launcher/file_ops.h"

#include <windows.h>

void createDirectory(const std::wstring& path) { CreateDirectoryW(path.c_str(), nullptr); }

void deleteFile(const std::wstring& path) { DeleteFileW(path.c_str()); }

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool fileIdentity(const std::wstring& path, FileIdentity& identity) {
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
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

Replaced replaceFile(const std::wstring& from, const std::wstring& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Replaced::yes;
    }
    DWORD code = GetLastError();
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? Replaced::inUse
                                                                          : Replaced::failed;
}
