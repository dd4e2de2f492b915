#include "launcher/config.h"

#include <string_view>

#include "launcher/local_files.h"

const char defaultBaseUrl[] = MIRASK_DEFAULT_BASE_URL;

std::string baseUrlFromConfig(const std::string& text, const std::string& fallback) {
    std::string baseUrl = fallback;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("url=")) baseUrl = line.substr(4);
    }
    if (baseUrl.empty() || baseUrl.back() != '/') baseUrl += '/';
    return baseUrl;
}

std::string readBaseUrl() {
    return baseUrlFromConfig(readFile(folder + widen("launcher.cfg")), defaultBaseUrl);
}
