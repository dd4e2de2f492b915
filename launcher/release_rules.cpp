#include "launcher/release_rules.h"

#include <string_view>
#include <unordered_map>

#include "update/text.h"

namespace {

// The record's temporary file, beside the launcher's own files.
constexpr const char* recordTemporary = "launcher-manifest.txt.part";

// Windows opens these as devices whatever follows the first full stop ("nul.txt" too), and it
// drops spaces and dots before it looks ("nul .txt").
bool deviceName(std::string_view component) {
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    const std::string lower = update::lowerAscii(std::string(stem));
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
           lower[3] >= '1' && lower[3] <= '9';
}

// Why the first component of `lower` takes a name the launcher keeps for itself; empty if not.
std::string launcherNameReason(const std::string& lower) {
    const std::string first = lower.substr(0, lower.find('/'));
    const std::string where = first.size() == lower.size() ? "is " : "is below ";
    for (const char* name : reservedNames) {
        if (first == name) return where + "one of the launcher's own files";
    }
    if (first == recordTemporary) return where + "the launcher's own temporary file";
    return {};
}

}  // namespace

std::vector<RefusedPath> refusedPaths(const update::Manifest& release) {
    // Lowered path -> path as listed; lowered folder -> a path below it. On Windows names that
    // differ only in letter case are one name.
    std::unordered_map<std::string, std::string> listed;
    std::unordered_map<std::string, std::string> folders;
    for (const auto& entry : release.files) {
        const std::string lower = update::lowerAscii(entry.first);
        listed.emplace(lower, entry.first);
        update::forEachFolder(lower, '/',
                              [&](std::string folder) { folders.emplace(folder, entry.first); });
    }

    std::vector<RefusedPath> refused;
    for (const auto& entry : release.files) {
        const std::string& path = entry.first;
        const std::string lower = update::lowerAscii(path);
        std::string reason = launcherNameReason(lower);
        // NAME.part is where NAME is downloaded: no listed file or folder may stand there.
        for (std::size_t end = 0; reason.empty() && end != std::string::npos;) {
            end = lower.find('/', end + 1);
            const std::string prefix = lower.substr(0, end);
            if (!prefix.ends_with(".part")) continue;
            auto owner = listed.find(prefix.substr(0, prefix.size() - 5));
            if (owner == listed.end()) continue;
            reason = (end == std::string::npos ? "is the temporary name of "
                                               : "is below the temporary name of ") +
                     owner->second;
        }
        if (reason.empty()) {
            if (auto below = folders.find(lower); below != folders.end()) {
                reason = "is a folder of " + below->second;
            }
        }
        std::string_view rest = path;
        while (reason.empty() && !rest.empty()) {
            std::string_view component = rest.substr(0, rest.find('/'));
            if (deviceName(component)) reason = "names a windows device";
            rest.remove_prefix(std::min(rest.size(), component.size() + 1));
        }
        if (!reason.empty()) refused.push_back({path, reason});
    }
    return refused;
}
