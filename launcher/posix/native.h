// What the Linux file layer's files share: local paths are widened byte strings (one wide unit
// per byte), the one translation of an errno into a reason, and the durable-write steps.
#pragma once

#include <string>

inline std::string narrow(const std::wstring& wide) {
    std::string bytes(wide.size(), '\0');
    for (std::size_t i = 0; i < wide.size(); ++i) bytes[i] = static_cast<char>(wide[i]);
    return bytes;
}

// Sets `*reason`, when asked for, to "ACTION NAME: WHY" for the errno `code`; false, so a failing
// call can end with `return failed(...)`.
bool failed(std::string* reason, const char* action, const std::string& name, int code);

// fsync of what `path` opened with `flags` (O_RDONLY, or with O_DIRECTORY for a folder) names;
// file_ops.cpp makes every such call of this platform.
bool syncPath(const std::string& path, int flags);

// syncPath of the file `path`, with the reason "cannot write PATH: WHY" when asked for.
bool flushContent(const std::string& path, std::string* reason);

// The folder of `path`, with its final '/' ("." when it has none).
std::string parentOf(const std::string& path);
