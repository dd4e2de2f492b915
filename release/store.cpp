/*
 * Turns what a user names as a release source (a base URL, a store folder or a manifest file) into
 * the store's root and the manifest's text, and holds the name checks, folder steps, store lock
 * and message texts that go with it. loadManifest parses what fetchManifestText brings, which
 * comes through httpGet for a URL and through readText for a path. isUrl makes that choice here
 * and in storeRootOf, so both treat a source alike. Failures come back as message text for the
 * caller to print, and nothing is printed here.
 */
#include "release/store.h"

#include <cstdio>

#include "engine/disk_space.h"
#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "update/text.h"

namespace release {

// Uppercase digits are refused, so one content has exactly one accepted name.
bool isContentName(const std::string& name) {
    if (name.size() != 64) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isPatchName(const std::string& name, std::string* oldSha256, std::string* newSha256) {
    // 129 is 64 digits, the dash and 64 digits. The size test comes first, so that name[64] exists
    // when it is read.
    if (name.size() != 129 || name[64] != '-') return false;
    const std::string from = name.substr(0, 64), to = name.substr(65);
    if (!isContentName(from) || !isContentName(to) || from == to) return false;
    // The outputs are written after every check has passed; a refused name leaves them as they
    // were.
    if (oldSha256) *oldSha256 = from;
    if (newSha256) *newSha256 = to;
    return true;
}

bool isUrl(const std::string& text) {
    const std::string lower = update::lowerAscii(text.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string printable(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative, fall
        // below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(text[i]);
        // C1 controls (U+0080 to U+009F) arrive as C2 80 to C2 9F in UTF-8.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte >= 0x20 && byte != 0x7F && !c1) {
            shown += text[i];
            continue;
        }
        if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\t') {
            shown += "\\t";
        } else {
            // A C1 control takes both of its bytes: C2 9B is shown as "\xc2\x9b". Any other
            // control is one byte: 1B gives digits 1 and b, "\x1b".
            for (int k = 0; k < (c1 ? 2 : 1); ++k) {
                const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
                shown += "\\x";
                shown += digits[b >> 4];
                shown += digits[b & 15];
            }
            // Skips the second byte, which the loop above has already shown.
            if (c1) ++i;
        }
    }
    return shown;
}

namespace {

// "12.txt": the name of a release record.
bool isReleaseName(const std::string& name) {
    // 5 to 13 characters with ".txt" leave one to nine digits, so ".txt" alone is no release name.
    if (!name.ends_with(".txt") || name.size() < 5 || name.size() > 13) return false;
    for (std::size_t i = 0; i + 4 < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

}  // namespace

std::string storeRootOf(const std::string& source) {
    if (isUrl(source)) {
        if (!source.ends_with(".txt")) return withSlash(source);
        std::string root = source.substr(0, source.rfind('/') + 1);
        const std::string name = source.substr(root.size());
        if (isReleaseName(name) && root.ends_with("/releases/")) {
            root.resize(root.size() - std::string("releases/").size());
        }
        return root;
    }
    const std::filesystem::path path = pathFromUtf8(source);
    if (targetStatus(path).kind == Kind::folder) return source;
    std::filesystem::path root = path.parent_path();
    if (isReleaseName(utf8(path.filename())) && utf8(root.filename()) == "releases") {
        root = root.parent_path();
    }
    // A bare "manifest.txt" or "releases/12.txt" leaves no parent, which means the current folder.
    return root.empty() ? "." : utf8(root);
}

std::string folderProblem(const std::string& text) {
    switch (targetStatus(pathFromUtf8(text)).kind) {
        case Kind::folder:
            return {};
        case Kind::missing:
            // The first status follows links and the second looks at the entry itself, which tells
            // a dangling link from a name that is not there.
            return fileStatus(pathFromUtf8(text)).kind == Kind::link
                       ? text + " is a link to something that does not exist"
                       : text + " does not exist";
        default:
            return text + " is not a folder";
    }
}

std::string folderBlocked(const std::string& text) {
    std::filesystem::path level;
    for (const auto& part : pathFromUtf8(text)) {
        level /= part;
        const Kind kind = targetStatus(level).kind;
        // Nothing can stand below a missing level, so the walk from the top ends here.
        if (kind == Kind::missing) return {};
        if (kind != Kind::folder) {
            return "cannot make the folder " + text + ": " + utf8(level) +
                   " is in the way (it is not a folder)";
        }
    }
    return {};
}

bool makeFolders(const std::string& text, std::string& error) {
    // Checked before anything is made, so a blocked path leaves no new folders behind.
    error = folderBlocked(text);
    if (!error.empty()) return false;
    std::filesystem::path level;
    for (const auto& part : pathFromUtf8(text)) {
        level /= part;
        if (targetStatus(level).kind == Kind::folder) continue;
        std::error_code failed;
        std::filesystem::create_directory(level, failed);
        // A folder that another process made in the meantime counts as success; the state on disk
        // decides, not the error code.
        if (failed && targetStatus(level).kind != Kind::folder) {
            error = "cannot make the folder " + utf8(level) + ": " + failed.message();
            return false;
        }
    }
    return true;
}

std::string withSlash(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

std::string countText(std::uint64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string shortBytes(std::uint64_t bytes) { return shortSize(bytes); }

std::string bytesText(std::uint64_t bytes) {
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes >= 1024) text += " (" + shortBytes(bytes) + ")";
    return text;
}

bool StoreLock::acquire(const std::filesystem::path& store, std::string& error) {
    return acquire(store, FileLock::Mode::exclusive, error);
}

bool StoreLock::acquireShared(const std::filesystem::path& store, std::string& error) {
    return acquire(store, FileLock::Mode::shared, error);
}

bool StoreLock::acquire(const std::filesystem::path& store, FileLock::Mode mode,
                        std::string& error) {
    switch (lock.acquire(store / lockFileName, mode, &error)) {
        case FileLock::Result::locked:
            return true;
        case FileLock::Result::held:
            // Replaces the lock's own text. A failed attempt keeps the text that lock.acquire
            // gave.
            error = utf8(store) + " is in use by another publish or prune";
            return false;
        case FileLock::Result::failed:
            break;
    }
    return false;
}

bool readText(const std::filesystem::path& path, std::uint64_t limit, std::string& text,
              std::string& error) {
    text.clear();
    FileReader reader;
    if (!reader.open(path, &error)) return false;
    char buffer[65536];
    for (;;) {
        std::size_t count = 0;
        if (!reader.read(buffer, sizeof(buffer), count, &error)) return false;
        if (count == 0) return true;
        text.append(buffer, count);
        // Tested after the append, so exactly `limit` bytes pass, and a file that is too large
        // leaves more than `limit` bytes in `text`. fetchManifestText relies on that to tell this
        // failure from a read error.
        if (text.size() > limit) {
            error = utf8(path) + " is larger than " + bytesText(limit);
            return false;
        }
    }
}

bool writeText(const std::filesystem::path& target, const std::filesystem::path& temporary,
               const std::string& text, std::string& error) {
    ExclusiveFile out;
    const std::wstring local = localOf(temporary);
    // The order matters: the target is not touched until the temporary file is written and closed
    // without an error. The first step that fails ends the chain and leaves its message in
    // `error`.
    if (out.open(local, &error) && out.write(text.data(), text.size(), &error) &&
        out.close(&error) && replaceFile(local, localOf(target), &error) == Replaced::yes) {
        return true;
    }
    // Closed without `error`, so the message of the step that failed survives.
    out.close();
    deleteFile(local);
    return false;
}

bool fetchManifestText(const std::string& source, std::string& label, std::string& text,
                       std::string& error) {
    text.clear();
    auto tooLarge = [&] {
        error = label + " is " + std::to_string(update::manifestLimit) +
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
                stoppedAtLimit = text.size() >= update::manifestLimit;
                // Returning false ends the transfer, so an endless reply cannot fill the memory.
                return !stoppedAtLimit;
            },
            error);
        // Comes before `ok`, so that a transfer stopped here is reported by its size, not as a
        // failed download.
        if (stoppedAtLimit) return tooLarge();
        return ok;
    }
    std::filesystem::path path = pathFromUtf8(source);
    if (targetStatus(path).kind == Kind::folder) path /= manifestName;
    label = utf8(path);
    if (!readText(path, update::manifestLimit, text, error)) {
        return text.size() > update::manifestLimit ? tooLarge() : false;
    }
    // readText accepts a text of exactly the limit, which is already too large for a manifest.
    if (text.size() >= update::manifestLimit) return tooLarge();
    return true;
}

bool loadManifest(const std::string& source, update::Manifest& manifest, std::string& label,
                  std::string& error) {
    std::string text;
    // `label` is set before the reading starts, so a caller can name the source even after a
    // failure.
    if (!fetchManifestText(source, label, text, error)) return false;
    if (!update::parse(text, manifest)) {
        error = label + " is not a valid manifest (mirask-release lint names the line)";
        return false;
    }
    return true;
}

}  // namespace release
