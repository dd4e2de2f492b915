// update::parse on any text. An accepted text must survive a write and a second parse unchanged,
// and none of its paths may lead out of the install folder once mapped to a local path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/check.h"
#include "launcher/local_files.h"
#include "launcher/release_rules.h"
#include "update/manifest.h"

namespace {

const std::string root = "/fuzz/root/";

std::string bytesOf(const std::wstring& wide) {
    std::string bytes;
    for (wchar_t c : wide) {
        fuzz::check(c >= 0 && c <= 0xFF,
                    [&] { return "a local path holds a unit beyond one byte"; });
        bytes += static_cast<char>(c);
    }
    return bytes;
}

// The path's own components, checked without the rule that accepted them.
void checkRelative(const std::string& path) {
    fuzz::check(!path.empty() && path.front() != '/',
                [&] { return "an accepted path is empty or absolute: " + fuzz::show(path); });
    for (char c : path) {
        // Windows would read these as a separator or a drive.
        fuzz::check(c != '\\' && c != ':' && c != '\0',
                    [&] { return "an accepted path holds \\, : or NUL: " + fuzz::show(path); });
    }
    for (const auto& part : std::filesystem::path(path)) {
        fuzz::check(part != "..",
                    [&] { return "an accepted path has a .. component: " + fuzz::show(path); });
    }
}

void checkInsideFolder(const std::string& path) {
    const std::string local = bytesOf(localPath(path));
    fuzz::check(local.starts_with(root), [&] {
        return "the local path does not start with the folder: " + fuzz::show(local);
    });
    const std::string normal = std::filesystem::path(local).lexically_normal().string();
    fuzz::check(normal.size() > root.size() && normal.starts_with(root), [&] {
        return "the local path leaves the folder: " + fuzz::show(local) + " -> " +
               fuzz::show(normal);
    });
    // Plain components only: nothing for normalising to fold away.
    fuzz::check(normal == local,
                [&] { return "the local path is not in normal form: " + fuzz::show(local); });
    const std::filesystem::path relative =
        std::filesystem::path(normal).lexically_relative(std::filesystem::path(root));
    fuzz::check(!relative.empty() && !relative.is_absolute(),
                [&] { return "the local path is not below the folder: " + fuzz::show(normal); });
    for (const auto& part : relative) {
        fuzz::check(part != ".." && part != ".",
                    [&] { return "the local path climbs: " + fuzz::show(normal); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setFolder(root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    update::Manifest manifest;
    const bool accepted = update::parse(text, manifest);
    // The update check runs the rules only on accepted manifests; partial ones must not crash it.
    const auto refused = refusedPaths(manifest);
    for (const auto& entry : refused) {
        fuzz::check(manifest.files.contains(entry.path),
                    [&] { return "a refused path is not in the manifest"; });
        fuzz::check(!entry.reason.empty(), [&] { return "a refused path has no reason"; });
    }
    if (!accepted) return 0;

    const std::string first = update::write(manifest);
    update::Manifest again;
    fuzz::check(update::parse(first, again),
                [&] { return "the written text is refused: " + fuzz::show(first); });
    fuzz::check(again == manifest,
                [&] { return "parse(write(m)) differs from m: " + fuzz::show(first); });
    fuzz::check(update::write(again) == first,
                [&] { return "the second write differs from the first: " + fuzz::show(first); });

    fuzz::check(manifest.version >= 0 && manifest.version <= 999999999,
                [&] { return "version out of range"; });
    for (const auto& [path, file] : manifest.files) {
        fuzz::check(file.sha256.size() == 64, [&] { return "a digest is not 64 digits long"; });
        fuzz::check(file.size <= 999999999999ULL, [&] { return "a size beyond twelve digits"; });
        checkRelative(path);
        checkInsideFolder(path);
        checkInsideFolder(path + ".part");
    }
    return 0;
}
