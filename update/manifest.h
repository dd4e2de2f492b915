// The release description shared by the update server's manifest.txt and the launcher's
// launcher-manifest.txt: the value types, the strict reader, the canonical writer and the rule
// for safe relative paths. Pure functions on byte strings in memory: no I/O, no platform calls,
// safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace update {

// One file of a manifest.
struct File {
    std::string sha256;      // 64 lowercase hexadecimal digits in a parsed manifest
    std::uint64_t size = 0;  // bytes

    friend bool operator==(const File&, const File&) = default;
};

// A release, or what an installation holds. Paths are keyed exactly as the text spells them and
// ordered byte by byte as unsigned values, which is the order of every list derived from them.
struct Manifest {
    std::int32_t version = 0;
    std::map<std::string, File> files;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A manifest text the launcher accepts from its server is below this many bytes; the publisher's
// tool holds every manifest it writes or reads to the same limit.
inline constexpr std::uint64_t manifestLimit = 1048576;

// Reads a manifest text. Overwrites `manifest` first; returns true only when the whole text is
// valid. On false, `manifest` holds what the lines before the first bad line stored.
bool parse(const std::string& text, Manifest& manifest);

// The canonical text of `manifest`: the version line, then one file line per entry in path
// order, every line ending in LF. Writes whatever it is given, valid or not.
std::string write(const Manifest& manifest);

// True when `path` is a relative path of 1 to 200 bytes made of plain components (letters,
// digits, space, '-', '.', '_'; none empty, "." or "..", none ending in '.' or space), so it
// can never lead out of the folder it is put under.
bool safePath(const std::string& path);

}  // namespace update
