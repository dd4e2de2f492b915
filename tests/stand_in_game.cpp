// A stand-in for the game, started by the launcher in end-to-end tests. It appends its command
// line and working directory to stand-in.log beside itself. When stand-in-hold.txt names a file
// of its folder, it keeps that file open without sharing, as a running game holds its data,
// announces it with stand-in-holding and waits for stand-in-release (two minutes at most).
#include <windows.h>

#include <string>

namespace {

std::wstring ownFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.rfind(L'\\') + 1);
}

std::string narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

std::string readText(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    char buffer[4096];
    DWORD count = 0;
    ReadFile(file, buffer, sizeof(buffer), &count, nullptr);
    CloseHandle(file);
    return std::string(buffer, count);
}

void append(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring folder = ownFolder();
    wchar_t directory[MAX_PATH * 4] = {};
    GetCurrentDirectoryW(MAX_PATH * 4, directory);
    append(folder + L"stand-in.log", "command line: " + narrow(GetCommandLineW()) +
                                         "\ndirectory: " + narrow(directory) + "\n");

    std::string hold = readText(folder + L"stand-in-hold.txt");
    while (!hold.empty() && (hold.back() == '\n' || hold.back() == '\r')) hold.pop_back();
    if (hold.empty()) return 0;

    std::wstring target = folder + std::wstring(hold.begin(), hold.end());
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    append(folder + L"stand-in-holding", held == INVALID_HANDLE_VALUE ? "failed\n" : "holding\n");
    for (int i = 0; i < 2400 && GetFileAttributesW((folder + L"stand-in-release").c_str()) ==
                                    INVALID_FILE_ATTRIBUTES;
         ++i) {
        Sleep(50);
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    return 0;
}
