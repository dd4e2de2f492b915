// What the Windows file layer's files share: the one translation of a Windows error code into a
// reason, and the durable-write steps.
#pragma once

#include <windows.h>

#include <string>

// `wide` as UTF-8.
std::string utf8Of(const std::wstring& wide);

// Sets `*reason`, when asked for, to "ACTION NAME: WHY" for the error `code`, NAME as the
// caller gave it; false, so a failing call can end with `return failed(...)`. Defined in
// failure_words.cpp; the default launcher, which asks for no reason, links the stand-in of
// failure_silent.cpp in its place and so carries no translator of error codes.
bool failed(std::string* reason, const char* action, const std::wstring& name, DWORD code);

// The durable-write steps that the tool-only calls build on, so that every such call of this
// platform is made in file_ops.cpp: the content of the file `path` put on disk, and a move with
// MoveFileExW's `flags`, which gives 0 or the error code.
bool flushContent(const std::wstring& path, std::string* reason);
DWORD moveEntry(const std::wstring& from, const std::wstring& to, DWORD flags);
