#include "release/store.h"
#include "update/text.h"

#include <cstdio>

#include "launcher/http.h"
#include "launcher/update_run.h"
#include "release/platform.h"

namespace release {

bool isContentName(const std::string& name) {
    if (name.size() != 64) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isUrl(const std::string& text) {
    const std::string lower = update::lowerAscii(text.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string withSlash(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

std::string countText(std::uint64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string shortBytes(std::uint64_t bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    return text;
}

std::string bytesText(std::uint64_t bytes) {
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes >= 1024) text += " (" + shortBytes(bytes) + ")";
    return text;
}

bool readText(const std::filesystem::path& path, std::uint64_t limit, std::string& text,
              std::string& error) {
    text.clear();
    FileReader reader;
    if (!reader.open(path, error)) return false;
    char buffer[65536];
    for (;;) {
        std::size_t count = 0;
        if (!reader.read(buffer, sizeof(buffer), count, error)) return false;
        if (count == 0) return true;
        text.append(buffer, count);
        if (text.size() > limit) {
            error = utf8(path) + " is larger than " + bytesText(limit);
            return false;
        }
    }
}

bool writeText(const std::filesystem::path& target, const std::filesystem::path& temporary,
               const std::string& text, std::string& error) {
    FileWriter writer;
    return writer.open(temporary, error) && writer.write(text.data(), text.size(), error) &&
           writer.commit(target, error);
}

bool fetchManifestText(const std::string& source, std::string& label, std::string& text,
                       std::string& error) {
    text.clear();
    auto tooLarge = [&] {
        error = label + " is " + std::to_string(manifestLimit) +
                " bytes or more; the launcher reads manifests below that";
        return false;
    };
    if (isUrl(source)) {
        label = source.ends_with(".txt") ? source : withSlash(source) + manifestName;
        bool stoppedAtLimit = false;
        bool ok = httpGet(
            label,
            [&](const char* bytes, std::uint64_t count) {
                text.append(bytes, count);
                stoppedAtLimit = text.size() >= manifestLimit;
                return !stoppedAtLimit;
            },
            error);
        if (stoppedAtLimit) return tooLarge();
        return ok;
    }
    std::filesystem::path path = pathFromUtf8(source);
    FileStatus status = fileStatus(path);
    if (status.kind == Kind::folder) path /= manifestName;
    label = utf8(path);
    if (!readText(path, manifestLimit, text, error)) {
        return text.size() > manifestLimit ? tooLarge() : false;
    }
    if (text.size() >= manifestLimit) return tooLarge();
    return true;
}

bool loadManifest(const std::string& source, update::Manifest& manifest, std::string& label,
                  std::string& error) {
    std::string text;
    if (!fetchManifestText(source, label, text, error)) return false;
    if (!update::parse(text, manifest)) {
        error = label + " is not a valid manifest (mirask-release lint names the line)";
        return false;
    }
    return true;
}

}  // namespace release
