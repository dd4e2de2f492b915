#include "release/console.h"

#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "launcher/file_ops.h"
#include "launcher/win32/native.h"

namespace release {

// The narrow arguments of main() are in the ANSI code page; the wide command line is exact.
std::vector<std::string> commandArguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(utf8Of(wide[i]));
    LocalFree(wide);
    return arguments;
}

unsigned long processId() { return GetCurrentProcessId(); }

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

// The wide environment is exact; the C runtime's narrow copy is in the ANSI code page.
bool environmentValue(const char* name, std::string& value) {
    const std::wstring wideName(name, name + std::char_traits<char>::length(name));
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        value.clear();
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    std::wstring wide(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), wide.data(), size);
    wide.resize(length < size ? length : 0);
    value = utf8Of(wide);
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    return true;
}

bool stdinIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {

// The console's input mode before the prompt, for the Ctrl-C handler too.
HANDLE input = nullptr;
DWORD before = 0;

// Ctrl-C and the like end the process after the handlers: the mode is put back first.
BOOL WINAPI restoreOnBreak(DWORD) {
    SetConsoleMode(input, before);
    return FALSE;
}

void writeError(const std::string& text) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(error, &mode)) {
        const std::wstring wide = pathFromUtf8(text).native();
        WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

}  // namespace

bool readHiddenLine(const std::string& prompt, std::string& line) {
    line.clear();
    input = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(input, &before)) return false;
    SetConsoleCtrlHandler(restoreOnBreak, TRUE);
    bool reading = SetConsoleMode(input, (before | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                                             ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    writeError(prompt);
    wchar_t buffer[1024];
    DWORD size = 0;
    bool ended = false;
    while (reading && !ended) {
        DWORD got = 0;
        if (size + 1 >= 1024 || !ReadConsoleW(input, buffer + size, 1023 - size, &got, nullptr) ||
            got == 0) {
            reading = false;
            break;
        }
        size += got;
        if (buffer[size - 1] == L'\n') ended = true;
    }
    SetConsoleMode(input, before);
    SetConsoleCtrlHandler(restoreOnBreak, FALSE);
    writeError("\r\n");
    if (ended) {
        while (size > 0 && (buffer[size - 1] == L'\n' || buffer[size - 1] == L'\r')) --size;
        // Straight into `line`: no other copy of the passphrase to wipe.
        const int length = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), nullptr,
                                               0, nullptr, nullptr);
        line.assign(static_cast<std::size_t>(length), '\0');
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), line.data(), length,
                            nullptr, nullptr);
    }
    SecureZeroMemory(buffer, sizeof(buffer));
    return ended;
}

}  // namespace release
