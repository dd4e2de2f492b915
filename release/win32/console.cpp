#include "release/console.h"

#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <cstdio>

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

}  // namespace release
