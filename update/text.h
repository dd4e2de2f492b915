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

// True when every byte of `text` is 0-9.
inline bool allDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// True when every byte of `text` is 0-9 or a-f.
inline bool lowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Calls `onFolder` with each leading part of `path` that ends at a `separator` found from
// position `from` on, outermost first: "a" and "a/b" for "a/b/c". For std::string and
// std::wstring alike.
template <typename Text, typename Separator, typename OnFolder>
void forEachFolder(const Text& path, Separator separator, OnFolder onFolder, std::size_t from = 0) {
    for (auto at = path.find(separator, from); at != Text::npos;
         at = path.find(separator, at + 1)) {
        onFolder(path.substr(0, at));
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
