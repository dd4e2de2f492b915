// Local paths of the Linux port are widened byte strings: one wide unit per byte.
#pragma once

#include <string>

inline std::string narrow(const std::wstring& wide) {
    std::string bytes(wide.size(), '\0');
    for (std::size_t i = 0; i < wide.size(); ++i) bytes[i] = static_cast<char>(wide[i]);
    return bytes;
}
