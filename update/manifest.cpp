/*
 * Reads and writes the release manifest, a text with one version line and a line per file giving
 * its hash, size and path. parse() hands each non-empty line to parseLine(), which checks every
 * field before storing it and refuses paths that safePath() does not accept. write() produces the
 * same line form but checks nothing, so its input must already be valid.
 */
#include "update/manifest.h"

#include <string_view>
#include <unordered_set>

#include "update/text.h"

namespace update {
namespace {

// Callers have checked the digit count, so the value fits: at most 12 digits.
std::uint64_t decimal(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// Backslash, colon, control characters and non-ASCII bytes are all refused, which leaves '/' as
// the only separator.
bool allowedPathByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '.' || c == '_';
}

// Windows drops dots and spaces at the end of a name, so "a." and "a" would be one file there.
bool plainComponent(std::string_view component) {
    return !component.empty() && component != "." && component != ".." && component.back() != '.' &&
           component.back() != ' ';
}

// One non-empty line into `manifest`; false when it makes the text invalid. Nothing of a bad
// line is stored.
bool parseLine(std::string_view line, Manifest& manifest, std::unordered_set<std::string>& seen,
               bool& versionSeen) {
    if (line.starts_with("version ")) {
        std::string_view number = line.substr(8);
        // Nine digits reach 999999999 at most, which fits the 32-bit version.
        if (versionSeen || number.empty() || number.size() > 9 || !allDigits(number)) return false;
        manifest.version = static_cast<std::int32_t>(decimal(number));
        versionSeen = true;
        return true;
    }
    if (!line.starts_with("file ")) return false;
    std::size_t hashEnd = line.find(' ', 5);
    if (hashEnd == std::string_view::npos) return false;
    std::size_t sizeEnd = line.find(' ', hashEnd + 1);
    if (sizeEnd == std::string_view::npos) return false;
    std::string_view hash = line.substr(5, hashEnd - 5);
    std::string_view sizeText = line.substr(hashEnd + 1, sizeEnd - hashEnd - 1);
    // The path is everything after the third space, so it may hold spaces itself: "my file.txt"
    // stays whole.
    std::string path(line.substr(sizeEnd + 1));

    if (hash.size() != 64 || !lowerHex(hash)) return false;
    if (sizeText.empty() || sizeText.size() > 12 || !allDigits(sizeText)) return false;
    if (!safePath(path)) return false;
    if (!seen.insert(lowerAscii(path)).second) return false;  // paths unique ignoring case
    // Texts are mostly in path order: then the hint makes each insert constant time.
    manifest.files.emplace_hint(manifest.files.end(), std::move(path),
                                File{std::string(hash), decimal(sizeText)});
    return true;
}

}  // namespace

// On failure `manifest` may still hold the lines read before the bad one, so use it only when this
// returns true.
bool parse(const std::string& text, Manifest& manifest) {
    manifest = Manifest{};
    std::unordered_set<std::string> seen;  // paths lowered in A-Z
    bool versionSeen = false;

    bool valid = true;
    forEachLine(text, [&](std::string_view line) {
        // Holds the verdict on the latest line only: the result relies on forEachLine() stopping
        // once false is returned.
        valid = line.empty() || parseLine(line, manifest, seen, versionSeen);
        return valid;
    });
    return valid && versionSeen;
}

std::string write(const Manifest& manifest) {
    std::string text = "version " + std::to_string(manifest.version) + "\n";
    for (const auto& [path, file] : manifest.files) {
        text += "file ";
        text += file.sha256;
        text += ' ';
        text += std::to_string(file.size);
        text += ' ';
        text += path;
        text += '\n';
    }
    return text;
}

bool safePath(const std::string& path) {
    if (path.empty() || path.size() > 200) return false;
    if (path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    // Runs one step past the end so that the last component is checked too. In "a//b" the second
    // slash closes an empty component, which is refused.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!plainComponent(std::string_view(path).substr(start, i - start))) return false;
            start = i + 1;
        } else if (!allowedPathByte(path[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace update
