#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "launcher/release_rules.h"
#include "launcher/sha256.h"
#include "launcher/update_run.h"
#include "release/arguments.h"
#include "release/parallel.h"
#include "release/path_rules.h"
#include "release/platform.h"
#include "release/signing.h"
#include "release/store.h"
#include "update/text.h"

namespace release {
namespace {

namespace fs = std::filesystem;

const CommandInfo info{
    "publish",
    "BUILD_DIR STORE_DIR --version N [--force]",
    "Makes every regular file below BUILD_DIR the store's current release, version N.",
    "Nothing is written when any file breaks a rule the launcher enforces (an unsafe path, two\n"
    "paths equal ignoring letter case, a Windows device name, a path plus \".part\" beside it),\n"
    "when any entry is a symbolic link, device, pipe or socket, or when N is not above the\n"
    "store's current version; each offending file is named with the rule it breaks. The\n"
    "launcher's own files at the top of BUILD_DIR are left out with a notice.\n"
    "\n"
    "Contents go to STORE_DIR/files/<sha256> (a content already there with the right size is not\n"
    "copied again), then the release is recorded in STORE_DIR/releases/N.txt and, last,\n"
    "STORE_DIR/manifest.txt, each through a temporary file, so a player never sees a manifest\n"
    "whose content is missing. The store is locked against another publish or prune meanwhile.\n"
    "\n"
    "options:\n"
    "  --version N  the release's version, 0 to 999999999, above the store's current one\n"
    "  --force      publish even when N is not above the current version\n"
    "  --sign KEY_FILE  also sign the release with a key of mirask-release keygen:\n"
    "                   STORE_DIR/signatures/<sha256 of the manifest> is written before the\n"
    "                   release record and manifest.txt\n"
    "  --expires DAYS   with --sign: launchers refuse the release DAYS days from now (1 to\n"
    "                   36500) unless it is signed again (mirask-release sign)\n"
    "\n"
    "exit: 0 published, 1 refused or failed (the store's manifest.txt is unchanged), 2 usage\n",
    {"--force"},
    {"--version", "--sign", "--expires"},
    2,
    2};

constexpr std::uint64_t largestSize = 999999999999;  // 12 digits in a manifest line

struct BuildFile {
    std::string path;  // as the manifest spells it
    fs::path local;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Build {
    std::vector<BuildFile> files;
    std::vector<std::string> problems;
};

void walk(const fs::path& folder, const std::string& prefix, Build& build) {
    std::vector<FolderEntry> entries;
    std::string error;
    if (!listFolder(folder, entries, error)) {
        build.problems.push_back(error);
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
        const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const fs::path local = folder / pathFromUtf8(entry.name);
        switch (entry.status.kind) {
            case Kind::folder:
                walk(local, path, build);
                break;
            case Kind::file:
                build.files.push_back({path, local, entry.status.size, {}});
                break;
            case Kind::link:
                build.problems.push_back(path + ": is a symbolic link");
                break;
            case Kind::other:
                build.problems.push_back(path +
                                         ": is not a regular file (a device, pipe or socket)");
                break;
            case Kind::missing:
                build.problems.push_back(path + ": vanished while the build was listed");
                break;
        }
    }
}

bool isReserved(const std::string& path) {
    const std::string lower = update::lowerAscii(path);
    return std::any_of(std::begin(reservedNames), std::end(reservedNames),
                       [&](const char* name) { return lower == name; });
}

// The rules of the manifest and the update check, for every file at once.
void checkPaths(const std::vector<BuildFile>& files, std::uint32_t version,
                std::vector<std::string>& problems) {
    std::map<std::string, std::string> byLower;  // lowered path -> path
    for (const auto& file : files) byLower.emplace(update::lowerAscii(file.path), file.path);

    update::Manifest release;
    release.version = static_cast<std::int32_t>(version);
    std::map<std::string, std::string> seen;
    for (const auto& file : files) {
        if (std::string reason = unsafePathReason(file.path); !reason.empty()) {
            problems.push_back(file.path + ": " + reason);
            continue;
        }
        const std::string lower = update::lowerAscii(file.path);
        if (auto [it, fresh] = seen.emplace(lower, file.path); !fresh) {
            problems.push_back(file.path + ": has the name of " + it->second +
                               " ignoring letter case");
            continue;
        }
        // On Windows a folder and a file whose names differ only in case are one name.
        for (auto slash = lower.find('/'); slash != std::string::npos;
             slash = lower.find('/', slash + 1)) {
            auto clash = byLower.find(lower.substr(0, slash));
            if (clash != byLower.end()) {
                problems.push_back(file.path + ": its folder " + file.path.substr(0, slash) +
                                   " has the name of the file " + clash->second +
                                   " ignoring letter case");
                break;
            }
        }
        if (file.size > largestSize) {
            problems.push_back(file.path + ": is larger than " + std::to_string(largestSize) +
                               " bytes, the most a manifest can list");
        }
        release.files[file.path] = update::File{std::string(64, '0'), file.size};
    }
    for (const auto& refused : refusedPaths(release)) {
        problems.push_back(refused.path + ": " + refused.reason);
    }
    const std::size_t manifestSize = update::write(release).size();
    if (manifestSize >= manifestLimit) {
        problems.push_back("the manifest would be " + bytesText(manifestSize) +
                           "; the launcher reads manifests below " + std::to_string(manifestLimit) +
                           " bytes");
    }
}

// True when `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
    std::error_code ignored;
    const fs::path a = fs::weakly_canonical(inner, ignored);
    const fs::path b = fs::weakly_canonical(outer, ignored);
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// Whether `version` may replace the store's manifest.txt; false with `problem` when only
// --force allows it.
bool checkVersion(const fs::path& store, std::uint32_t version, bool force, std::string& problem) {
    const fs::path path = store / manifestName;
    if (fileStatus(path).kind == Kind::missing) return true;
    std::string text, error;
    update::Manifest current;
    if (!readText(path, manifestLimit, text, error) || !update::parse(text, current)) {
        if (force) return true;
        problem = utf8(path) + " is not a valid manifest (--force replaces it)";
        return false;
    }
    if (force || version > static_cast<std::uint32_t>(current.version)) return true;
    problem = "version " + std::to_string(version) + " is not above the store's current version " +
              std::to_string(current.version) + " (--force publishes it anyway)";
    return false;
}

int refuse(const std::vector<std::string>& problems, Console& console) {
    for (const auto& problem : problems) console.err << "refused: " << problem << "\n";
    console.err << "nothing published (" << countText(problems.size(), "problem") << ")\n";
    return exitFailed;
}

int stop(const std::string& error, Console& console) {
    console.err << "publish stopped: " << error << "; manifest.txt is unchanged\n";
    return exitFailed;
}

// Hashes every file on every core, in place in `files`; the problems name the unreadable ones.
void hashAll(std::vector<BuildFile>& files, Console& console, std::vector<std::string>& problems) {
    std::vector<std::size_t> order(files.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        order[i] = i;
        total += files[i].size;
    }
    // Largest first, so one big file does not start last and run alone.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    Progress progress;
    ProgressLine line(console, "hashing", files.size(), total);
    std::mutex mutex;
    parallelFor(
        order.size(), workerCount(),
        [&](std::size_t i) {
            BuildFile& file = files[order[i]];
            std::string error;
            std::uint64_t size = 0;
            bool ok = hashFile(file.local, file.sha256, size, error, &progress.bytes);
            if (ok && size != file.size) {
                ok = false;
                error = file.path + ": changed while it was read";
            }
            if (!ok) {
                std::lock_guard<std::mutex> lock(mutex);
                problems.push_back(error);
            }
            ++progress.files;
        },
        [&] { line.show(progress); });
    line.finish();
    std::sort(problems.begin(), problems.end());
}

// Copies one build file to files/<sha256> through a temporary file, hashing the bytes that are
// written: a file that changed since it was hashed is never stored under the old digest.
bool copyContent(const BuildFile& file, const fs::path& filesFolder, Progress& progress,
                 std::string& error) {
    FileReader reader;
    if (!reader.open(file.local, error)) return false;
    const fs::path target = filesFolder / file.sha256;
    FileWriter writer;
    if (!writer.open(filesFolder / (file.sha256 + ".tmp"), error)) return false;
    auto buffer = std::make_unique<char[]>(blockSize);
    Sha256 hash;
    std::uint64_t size = 0;
    for (;;) {
        std::size_t count = 0;
        if (!reader.read(buffer.get(), blockSize, count, error)) return false;
        if (count == 0) break;
        hash.add(buffer.get(), count);
        size += count;
        if (size > file.size) break;
        if (!writer.write(buffer.get(), count, error)) return false;
        progress.bytes += count;
    }
    if (size != file.size || hash.hex() != file.sha256) {
        error = file.path + " changed while it was published; publish again";
        return false;
    }
    return writer.commit(target, error);
}

// Temporary files that a killed publish left; the lock guarantees no one is writing them.
void removeLeftovers(const fs::path& store) {
    std::vector<FolderEntry> entries;
    std::string ignored;
    std::error_code alsoIgnored;
    for (const char* sub : {"files", "releases", ""}) {
        const fs::path folder = *sub ? store / sub : store;
        if (!listFolder(folder, entries, ignored)) continue;
        for (const auto& entry : entries) {
            if (!entry.name.ends_with(".tmp") || entry.status.kind != Kind::file) continue;
            const std::string stem = entry.name.substr(0, entry.name.size() - 4);
            const bool ours =
                *sub ? (std::string(sub) == "files" ? isContentName(stem) : stem.ends_with(".txt"))
                     : stem == manifestName;
            if (ours) fs::remove(folder / pathFromUtf8(entry.name), alsoIgnored);
        }
    }
}

}  // namespace

int publishCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    if (!line.values.contains("--version")) {
        return usageError(info, "--version N is required", console);
    }

    ReleaseSigner signer;
    if (std::string usage; !signer.configure(line, usage)) return usageError(info, usage, console);

    const std::string buildText = line.operands[0];
    const std::string storeText = line.operands[1];
    const fs::path buildDir = pathFromUtf8(buildText);
    const fs::path store = pathFromUtf8(storeText);
    const bool force = line.has("--force");

    std::vector<std::string> problems;
    std::uint32_t version = 0;
    const std::string versionText = line.values["--version"];
    const bool versionValid = parseNumber(versionText, version);
    if (!versionValid) {
        problems.push_back("version " + versionText + " is not a whole number from 0 to 999999999");
    }
    if (fileStatus(buildDir).kind != Kind::folder) {
        return refuse({buildText + " is not a folder"}, console);
    }
    const Kind storeKind = fileStatus(store).kind;
    if (storeKind != Kind::folder && storeKind != Kind::missing) {
        return refuse({storeText + " is not a folder"}, console);
    }
    if (within(store, buildDir) || within(buildDir, store)) {
        return refuse(
            {storeText + " and " + buildText + " overlap: keep the store outside the build"},
            console);
    }

    Build build;
    walk(buildDir, "", build);
    std::vector<BuildFile> files;
    for (auto& file : build.files) {
        if (file.path.find('/') == std::string::npos && isReserved(file.path)) {
            console.out << "left out " << file.path << ": it is one of the launcher's own files\n";
        } else {
            files.push_back(std::move(file));
        }
    }
    problems.insert(problems.end(), build.problems.begin(), build.problems.end());
    checkPaths(files, version, problems);
    if (files.empty() && build.problems.empty()) {
        problems.push_back(buildText + " has no files to publish");
    }
    std::string versionProblem;
    if (versionValid && !checkVersion(store, version, force, versionProblem)) {
        problems.push_back(versionProblem);
    }
    if (std::string keyProblem; signer.active() && !signer.load(keyProblem)) {
        problems.push_back(keyProblem);
    }
    if (!problems.empty()) return refuse(problems, console);

    hashAll(files, console, problems);
    if (!problems.empty()) return refuse(problems, console);

    update::Manifest release;
    release.version = static_cast<std::int32_t>(version);
    std::uint64_t totalBytes = 0;
    for (const auto& file : files) {
        release.files[file.path] = update::File{file.sha256, file.size};
        totalBytes += file.size;
    }

    // From here on the store changes; everything above only read.
    const fs::path filesFolder = store / "files";
    const fs::path releasesFolder = store / "releases";
    std::error_code created;
    fs::create_directories(filesFolder, created);
    if (!created) fs::create_directories(releasesFolder, created);
    if (created) {
        return stop("cannot create the folders of " + storeText + ": " + created.message(),
                    console);
    }
    StoreLock lock;
    std::string error;
    if (!lock.acquire(store, error)) return stop(error, console);
    // Another publish may have finished since the first look.
    if (!checkVersion(store, version, force, versionProblem)) {
        return refuse({versionProblem}, console);
    }
    removeLeftovers(store);

    // One copy per new content, the first build file that has it.
    std::vector<const BuildFile*> copies;
    std::set<std::string> planned;
    std::uint64_t copyBytes = 0;
    for (const auto& file : files) {
        if (!planned.insert(file.sha256).second) continue;
        const FileStatus there = fileStatus(filesFolder / file.sha256);
        if (there.kind == Kind::file && there.size == file.size) continue;
        copies.push_back(&file);
        copyBytes += file.size;
    }
    std::stable_sort(copies.begin(), copies.end(),
                     [](const BuildFile* a, const BuildFile* b) { return a->size > b->size; });

    Progress progress;
    ProgressLine copyLine(console, "copying", copies.size(), copyBytes);
    std::mutex mutex;
    std::atomic<bool> failed{false};
    std::string firstError;
    if (!copies.empty()) {
        parallelFor(
            copies.size(), workerCount(),
            [&](std::size_t i) {
                if (failed) return;
                std::string copyError;
                if (!copyContent(*copies[i], filesFolder, progress, copyError)) {
                    std::lock_guard<std::mutex> guard(mutex);
                    if (!failed.exchange(true)) firstError = copyError;
                }
                ++progress.files;
            },
            [&] { copyLine.show(progress); });
    }
    copyLine.finish();
    if (failed) return stop(firstError, console);

    const std::string text = update::write(release);
    const std::string releaseName = std::to_string(version) + ".txt";
    // The signature goes first: a manifest a signing launcher sees is never without it.
    if (signer.active() && !signer.sign(store, text, error)) return stop(error, console);
    if (!writeText(releasesFolder / releaseName, releasesFolder / (releaseName + ".tmp"), text,
                   error) ||
        !writeText(store / manifestName, store / (std::string(manifestName) + ".tmp"), text,
                   error)) {
        return stop(error, console);
    }

    console.out << "published version " << version << ": " << countText(files.size(), "file")
                << ", " << bytesText(totalBytes) << "; " << countText(copies.size(), "new content")
                << ", " << bytesText(copyBytes) << "\n";
    if (signer.active()) console.out << "signed with " << signer.summary() << "\n";
    return exitOk;
}

}  // namespace release
