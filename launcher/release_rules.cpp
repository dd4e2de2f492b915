#include "launcher/release_rules.h"

#include <set>
#include <string_view>

#include "update/text.h"

namespace {

// Windows opens these as devices whatever follows the first full stop ("nul.txt" too).
bool deviceName(std::string_view component) {
    std::string stem = update::lowerAscii(std::string(component.substr(0, component.find('.'))));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::vector<RefusedPath> refusedPaths(const update::Manifest& release) {
    std::set<std::string> lowered;
    for (const auto& entry : release.files) lowered.insert(update::lowerAscii(entry.first));

    std::vector<RefusedPath> refused;
    for (const auto& [path, file] : release.files) {
        const std::string lower = update::lowerAscii(path);
        std::string reason;
        for (const char* name : reservedNames) {
            if (lower == name) reason = "is one of the launcher's own files";
        }
        if (lower == "launcher-manifest.txt.part") {
            reason = "is the launcher's own temporary file";
        }
        if (lower.ends_with(".part") && lowered.contains(lower.substr(0, lower.size() - 5))) {
            reason = "is the temporary name of " + path.substr(0, path.size() - 5);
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
