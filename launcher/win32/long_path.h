// Local paths as the Windows file calls take them at any length: an absolute path gets the
// "\\?\" form, which bypasses the 260-character limit without relying on a system setting.
#pragma once

#include <string>

// "C:\x" -> "\\?\C:\x", "\\server\share\x" -> "\\?\UNC\server\share\x", made absolute (a
// relative path against the current folder) and normal first (".." and "." resolved, "/" and
// doubled separators made one "\"), since the form takes every component literally; a path
// already in that form is returned unchanged.
std::wstring longPath(const std::wstring& path);
