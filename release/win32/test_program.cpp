/*
 * Runs the release program as a child process and returns its exit code and both outputs. The
 * arguments are joined into one quoted command line, and the outputs go to files in a temporary
 * folder, read once the child has ended. With files instead of pipes, a child that prints a lot
 * cannot block while the parent waits.
 */
#include <windows.h>

#include "launcher/file_ops.h"
#include "release/test_support.h"
#include "tests/support.h"

namespace release_test {
namespace {

// The quoting that CommandLineToArgvW and the C runtime undo.
std::wstring quoteArgument(const std::wstring& argument) {
    // Backslashes are counted and held back, since their meaning depends on what follows. Before a
    // quote they are doubled and one more escapes the quote: a\"b becomes a\\\"b. Before another
    // character they stay as they are. At the end they are doubled, so that the closing quote
    // still closes.
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

// The program writes in text mode, CR LF at each line end; the tests compare LF texts.
std::string unixLines(std::string text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result += text[i];
    }
    return result;
}

// The TRUE in the attributes lets the child inherit the handle; without it the redirection would
// fail.
HANDLE inheritable(const std::filesystem::path& path, bool write) {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Result program(const std::vector<std::string>& arguments) {
    testing_support::TempDir dir;
    std::wstring exe = pathFromUtf8(MIRASK_RELEASE_EXE).native();
    for (wchar_t& c : exe) {
        if (c == L'/') c = L'\\';
    }
    std::wstring commandLine = quoteArgument(exe);
    for (const auto& argument : arguments) {
        commandLine += L" " + quoteArgument(pathFromUtf8(argument).native());
    }

    Result run;
    HANDLE out = inheritable(dir / "out", true);
    HANDLE err = inheritable(dir / "err", true);
    HANDLE in = inheritable(L"NUL", false);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer.
    BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, nullptr, &startup, &process);
    // The child has its own inherited handles by now; these copies are no longer needed, whether
    // it started or not.
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    if (!started) return run;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    run.code = static_cast<int>(code);
    run.out = unixLines(testing_support::readWholeFile(dir / "out"));
    run.err = unixLines(testing_support::readWholeFile(dir / "err"));
    return run;
}

}  // namespace release_test
