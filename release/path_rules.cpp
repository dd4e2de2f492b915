/*
 * Puts a refusal by update::safePath into words. unsafePathReason looks at the whole path first,
 * then at its components, and returns the first rule found broken; a refusal that none of its
 * checks explains still gets a general reason.
 */
#include "release/path_rules.h"

#include <cstdio>

#include "update/manifest.h"

namespace release {
namespace {

bool allowedByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '.' || c == '_';
}

// The cast matters where char is signed: the UTF-8 byte 0xC3 would otherwise widen to 0xFFFFFFC3.
std::string shown(char c) {
    if (c > ' ' && c < 127) return std::string("'") + c + "'";
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", static_cast<unsigned char>(c));
    return std::string("byte ") + text;
}

}  // namespace

std::string unsafePathReason(const std::string& path) {
    if (update::safePath(path)) return {};
    if (path.empty()) return "is empty";
    if (path.size() > 200) return "is " + std::to_string(path.size()) + " bytes long (at most 200)";
    for (char c : path) {
        if (c != '/' && !allowedByte(c)) {
            return "has the character " + shown(c) +
                   " (only letters, digits, space, '-', '.' and '_' are allowed)";
        }
    }
    if (path.front() == '/') return "starts with '/'";
    if (path.back() == '/') return "ends with '/'";
    std::size_t start = 0;
    // Runs one past the last character, so the end closes a component as '/' does: in "a/.." the
    // step i = 4 cuts out ".." from start 2.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string component = path.substr(start, i - start);
        // Must come first, since back() needs a character; ".." is tested before the final '.',
        // which it would match too.
        if (component.empty()) return "has an empty component ('//')";
        if (component == "." || component == "..") return "has a '" + component + "' component";
        if (component.back() == '.') return "has a component ending in '.' (" + component + ")";
        if (component.back() == ' ') return "has a component ending in a space";
        start = i + 1;
    }
    return "is not a safe relative path";
}

}  // namespace release
