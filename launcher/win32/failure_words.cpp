// The one place that turns a Windows error code into words.
#include <windows.h>

#include <cstring>

#include "launcher/win32/native.h"

// Returns false in every case, so that a caller can report and fail in one statement.
bool failed(std::string* reason, const char* action, const std::wstring& name, DWORD code) {
    if (!reason) return false;
    char* message = nullptr;
    // Windows allocates the text, hence the LocalFree below. The loop trims its ending: "Access is
    // denied.\r\n" for code 5 is appended as "Access is denied".
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    while (message && length > 0 && std::strchr("\r\n .", message[length - 1])) --length;
    reason->assign(action).append(" ").append(utf8Of(name)).append(": ");
    if (message && length > 0) {
        reason->append(message, length);
    } else {
        // Windows has no text for this code.
        reason->append("error ").append(std::to_string(code));
    }
    if (message) LocalFree(message);
    return false;
}
