// A broken property ends the run like a crash, so libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
}

// The message is built only when the property is broken: checks run on every input.
template <typename Message>
void check(bool holds, Message&& message) {
    if (!holds) fail(message());
}

// Bytes in brackets with everything but printable ASCII escaped, so a CR or NUL shows.
inline std::string show(const std::string& bytes) {
    std::string text = "[";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            text += escaped;
        }
    }
    return text + "]";
}

}  // namespace fuzz
