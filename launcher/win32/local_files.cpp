/*
 * Maps release paths with forward slashes onto the install folder and reads or checks the files
 * there. setFolder must come before localPath and present, which build on the shared `folder`.
 */
#include "launcher/local_files.h"

#include <windows.h>

#include <cstdio>

#include "launcher/win32/long_path.h"

const wchar_t pathSeparator = L'\\';

std::wstring localPath(const std::string& path) {
    std::wstring result = folder + widen(path);
    for (wchar_t& c : result) {
        if (c == L'/') c = L'\\';
    }
    return result;
}

std::string readFile(const std::wstring& path) {
    std::string content;
    FILE* file = _wfopen(longPath(path).c_str(), L"rb");
    if (!file) return content;
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0) content.append(buffer, count);
    std::fclose(file);
    return content;
}

// Compares the size alone, never the content; a folder of that name counts as absent.
bool present(const std::string& path, std::uint64_t size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(longPath(localPath(path)).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return false;
    }
    std::uint64_t actual =
        (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return actual == size;
}

void setFolder(const std::filesystem::path& dir) {
    folder = dir.wstring();
    for (wchar_t& c : folder) {
        if (c == L'/') c = L'\\';
    }
    // localPath joins by plain appending, so "C:/Games" becomes "C:\Games\". An empty folder stays
    // empty, keeping paths relative.
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
}
