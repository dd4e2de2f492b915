#include "launcher/win32/long_path.h"

#include <windows.h>

namespace {

// The platform's own resolution of a relative path (against the current folder), "..", "." and
// doubled or forward separators, which the "\\?\" form would take literally. Pure string work:
// the disk is not read.
std::wstring normal(const std::wstring& path) {
    std::wstring full(path.size() + 1, L'\0');
    for (;;) {
        DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return path;
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

}  // namespace

std::wstring longPath(const std::wstring& path) {
    if (path.empty() || path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
    const std::wstring full = normal(path);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}
