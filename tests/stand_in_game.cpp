// A stand-in for the game, started by the launcher in end-to-end tests. It appends its command
// line and working directory to stand-in.log beside itself. When stand-in-hold.txt names a file
// of its folder, it keeps that file open without sharing, as a running game holds its data,
// announces it with stand-in-holding and waits for stand-in-release (two minutes at most).
// When stand-in-show.txt exists (the demo), it shows a window for as many milliseconds as the
// file says, so that a screenshot shows the game started.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

// Returns the folder with its trailing backslash, so file names can be appended directly:
// C:\game\a.exe gives C:\game\.
std::wstring ownFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A result equal to the buffer size means the path was cut off, so the buffer doubles and
        // the call is repeated.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.rfind(L'\\') + 1);
}

// The size from the first call counts the terminating null, because the length is given as -1. The
// string is made one shorter, and the second call's null lands on the string's own terminator.
std::string narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

// Gives at most the first 4096 bytes. A missing file and an empty one both give an empty string,
// which the caller takes as "not asked for".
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

// Creates the file when needed and otherwise adds to its end, so records of earlier runs stay.
void append(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// The timer destroys the window, which sends WM_DESTROY, which posts the quit message that ends
// the loop in show. Closing the window by hand takes the same path earlier.
LRESULT CALLBACK showProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) DestroyWindow(window);
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

// Blocks until the window is gone.
void show(HINSTANCE instance, const std::wstring& text, UINT milliseconds) {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = showProc;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = L"mirask_stand_in";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, L"mirask_stand_in", L"mirask (stand-in)",
                                  WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 440, 180, nullptr,
                                  nullptr, instance, nullptr);
    HWND label = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE, 16, 16, 400,
                                 110, window, nullptr, instance, nullptr);
    SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 TRUE);
    SetTimer(window, 1, milliseconds, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const std::wstring folder = ownFolder();
    wchar_t directory[MAX_PATH * 4] = {};
    GetCurrentDirectoryW(MAX_PATH * 4, directory);
    // Logged before the optional steps, so the record is there even while the window shows or the
    // file is held.
    append(folder + L"stand-in.log", "command line: " + narrow(GetCommandLineW()) +
                                         "\ndirectory: " + narrow(directory) + "\n");

    const std::string showFor = readText(folder + L"stand-in-show.txt");
    if (!showFor.empty()) {
        show(instance,
             L"The game is running: this stands in for it.\n\nStarted by the launcher as " +
                 std::wstring(GetCommandLineW()) + L"\nin " + directory,
             static_cast<UINT>(std::strtoul(showFor.c_str(), nullptr, 10)));
    }

    // The line end an editor or echo leaves is cut: "data.bin\r\n" becomes "data.bin".
    std::string hold = readText(folder + L"stand-in-hold.txt");
    while (!hold.empty() && (hold.back() == '\n' || hold.back() == '\r')) hold.pop_back();
    if (hold.empty()) return 0;

    // Each byte becomes one wide character, so the name must be ASCII.
    std::wstring target = folder + std::wstring(hold.begin(), hold.end());
    // Share mode 0 makes other attempts to open the file fail until this handle closes.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Written only after the open was tried, so whoever sees this file knows the hold is already
    // decided, and its text says how.
    append(folder + L"stand-in-holding", held == INVALID_HANDLE_VALUE ? "failed\n" : "holding\n");
    // 2400 rounds of 50 ms make the two minutes. The wait runs even when the open failed.
    for (int i = 0; i < 2400 && GetFileAttributesW((folder + L"stand-in-release").c_str()) ==
                                    INVALID_FILE_ATTRIBUTES;
         ++i) {
        Sleep(50);
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    return 0;
}
