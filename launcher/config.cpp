/*
 * Takes the last url= value in a config text and gives it a closing slash.
 */
#include "launcher/config.h"

#include <string_view>

#include "launcher/local_files.h"
#include "update/text.h"

const char defaultBaseUrl[] = MIRASK_DEFAULT_BASE_URL;

std::string baseUrlFromConfig(const std::string& text, const std::string& fallback) {
    std::string baseUrl = fallback;
    update::forEachLine(text, [&](std::string_view line) {
        if (line.starts_with("url=")) baseUrl = line.substr(4);
        // Returning true keeps the scan going, so a later match overwrites an earlier one.
        return true;
    });
    if (baseUrl.empty() || baseUrl.back() != '/') baseUrl += '/';
    return baseUrl;
}

std::string readBaseUrl() {
    return baseUrlFromConfig(readFile(folder + widen("launcher.cfg")), defaultBaseUrl);
}
