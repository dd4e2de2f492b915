// The file calls of the update engine and the tool beyond the launcher's own.
#include <windows.h>

#include "launcher/file_ops.h"
#include "launcher/win32/long_path.h"
#include "launcher/win32/native.h"

bool ExclusiveFile::openToResume(const std::wstring& name, std::uint64_t keep,
                                 std::string* reason) {
    path = name;
    HANDLE file = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed(reason, "cannot write", path, GetLastError());
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(keep);
    if (!SetFilePointerEx(file, offset, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return failed(reason, "cannot write", path, error);
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

std::filesystem::path pathOfLocal(const std::wstring& local) {
    return std::filesystem::path(local);
}

// Windows writes a closed file's cache out by itself; a flush of each file follows anyway.
void ExclusiveFile::startWriteback() {}
