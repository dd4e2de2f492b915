// Text rules shared by the manifest format and the launcher's configuration: lines end at LF
// with one CR before it dropped, and paths compare ignoring the case of A-Z only.
#pragma once

#include <string>
#include <string_view>

namespace update {

// Calls `onLine` with each line of `text` in order, split at LF with one final CR dropped, until
// it returns false. The last line needs no LF; a text ending in LF has no empty line after it.
template <typename OnLine>
void forEachLine(std::string_view text, OnLine onLine) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!onLine(line)) return;
    }
}

// `text` with A-Z mapped to a-z and every other byte left alone.
inline std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace update
