#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "engine/disk_space.h"
#include "launcher/file_ops.h"
#include "launcher/release_rules.h"
#include "launcher/sha256.h"
#include "release/arguments.h"
#include "release/interrupt_cleanup.h"
#include "release/parallel.h"
#include "release/path_rules.h"
#include "release/publish_patches.h"
#include "release/signing.h"
#include "release/store.h"
#include "update/text.h"

namespace release {
namespace {

namespace fs = std::filesystem;

const CommandInfo info{
    "publish",
    "BUILD_DIR STORE_DIR --version N [--patch-from N] [--force] [--dry-run]",
    "Makes every regular file below BUILD_DIR the store's current release, version N.",
    "Nothing is written when any file breaks a rule the launcher enforces (an unsafe path, two\n"
    "paths equal ignoring letter case, a Windows device name, a path plus \".part\" beside it),\n"
    "when any entry is a symbolic link, device, pipe or socket, or when N is not above the\n"
    "store's current version; each offending file is named with the rule it breaks. The\n"
    "launcher's own files at the top of BUILD_DIR and folders without files are left out with a\n"
    "notice. Nothing is written either when BUILD_DIR is a store (it holds manifest.txt and\n"
    "files/: the operands are swapped) or STORE_DIR is neither new, empty nor a store.\n"
    "\n"
    "The launcher reads manifests below 1 MiB (1048576 bytes): about 11,000 files with short\n"
    "paths, fewer with long ones. A build over that is refused; pack small files into larger\n"
    "archives that the game reads, or shorten long paths.\n"
    "\n"
    "Contents go to STORE_DIR/files/<sha256>; a content already there is hashed and kept only\n"
    "when its bytes match its name, else replaced with a notice. Each content of 1 MiB or more\n"
    "gets its chunk index, STORE_DIR/indexes/<sha256>, made in the same read: with it sync\n"
    "fetches only the parts of a large file that changed. Then the release is recorded in\n"
    "STORE_DIR/releases/N.txt and, last, STORE_DIR/manifest.txt, each through a temporary file,\n"
    "so a player never sees a manifest whose content is missing. Uploaded elsewhere, the same\n"
    "order holds: files/, indexes/, patches/, patchlists/, signatures/, releases/,\n"
    "manifest.txt. The store is locked\n"
    "against another publish or prune meanwhile. Ctrl-C removes the temporary files it was\n"
    "writing. Nothing is written when the store's disk cannot take the new contents.\n"
    "\n"
    "options:\n"
    "  --version N  the release's version, 0 to 999999999, above the store's current one\n"
    "  --dry-run    write nothing: hash the build and print what would be added to the store\n"
    "               and what players on the current release would download\n"
    "  --patch-from N  binary patches to each changed content from the contents of the store's\n"
    "               last N releases (default 2; 0: none): STORE_DIR/patches/<old>-<new>, kept\n"
    "               where at most half of what the chunk delta would send, and listed in\n"
    "               STORE_DIR/patchlists/<sha256 of the manifest>. Contents above 256 MiB get\n"
    "               chunk indexes only; the Windows build of this tool makes no patches\n"
    "  --force      publish even when N is not above the current version; at a version\n"
    "               published before, releases/N.txt is replaced by this build's release\n"
    "  --sign KEY_FILE  also sign the release with a key of mirask-release keygen (repeatable:\n"
    "                   one signature per key): STORE_DIR/signatures/<sha256 of the manifest>\n"
    "                   is written before the release record and manifest.txt. With a\n"
    "                   STORE_DIR/trust.txt (mirask-release trust) each key must be one of its\n"
    "                   release keys, as many as its threshold, and the signature carries its\n"
    "                   epoch. Within an epoch signed versions only grow: --force at or below\n"
    "                   a signed current version is refused. An encrypted key file's\n"
    "                   passphrase comes from MIRASK_KEY_PASSPHRASE, or is asked on a terminal\n"
    "  --expires DAYS   with --sign: launchers refuse the release DAYS days from now (1 to\n"
    "                   36500; default 30; never: no expiry) unless it is signed again\n"
    "                   (mirask-release sign)\n"
    "  --product NAME   with --sign: the product launchers must be built for (default: the\n"
    "                   trust document's, else mirask)\n"
    "  --channel NAME   with --sign: the channel, likewise (default: stable)\n"
    "\n"
    "exit: 0 published, 1 refused or failed (the store's manifest.txt is unchanged), 2 usage\n",
    {"--force", "--dry-run"},
    {"--version", "--patch-from", "--sign", "--expires", "--product", "--channel"},
    2,
    2};

constexpr std::uint64_t largestSize = 999999999999;  // 12 digits in a manifest line

struct BuildFile {
    std::string path;  // as the manifest spells it
    fs::path local;
    std::uint64_t size = 0;
    std::string sha256;
    fs::path staged;           // its copy in the store, made while it was hashed, not yet named
    update::ChunkIndex index;  // of a content of at least update::indexedSize, cut while hashed
};

struct Build {
    std::vector<BuildFile> files;
    std::vector<std::string> problems;
    std::vector<std::string> emptyFolders;  // the topmost folders that hold no file
};

// Lists every file below `folder`; returns how many files and problems it found there.
std::size_t walk(const fs::path& folder, const std::string& prefix, Build& build) {
    std::vector<FolderEntry> entries;
    std::string error;
    if (!listFolder(folder, entries, &error)) {
        build.problems.push_back(error);
        return 1;
    }
    const std::size_t before = build.files.size() + build.problems.size();
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
        const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const fs::path local = folder / pathFromUtf8(entry.name);
        switch (entry.status.kind) {
            case Kind::folder: {
                // A manifest lists files only: a folder without any would vanish unnoticed.
                const std::size_t noted = build.emptyFolders.size();
                if (walk(local, path, build) == 0) {
                    build.emptyFolders.resize(noted);
                    build.emptyFolders.push_back(path);
                }
                break;
            }
            case Kind::file:
                build.files.push_back({path, local, entry.status.size, {}, {}, {}});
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
    return build.files.size() + build.problems.size() - before;
}

bool isReserved(const std::string& path) {
    const std::string lower = update::lowerAscii(path);
    return std::any_of(std::begin(reservedNames), std::end(reservedNames),
                       [&](const char* name) { return lower == name; });
}

// The rules of the manifest and the update check, for every file at once.
void checkPaths(const std::vector<BuildFile>& files, std::uint32_t version,
                std::vector<std::string>& problems) {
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
    if (manifestSize >= update::manifestLimit) {
        problems.push_back("the manifest would be " + bytesText(manifestSize) +
                           "; the launcher reads manifests below " +
                           std::to_string(update::manifestLimit) + " bytes");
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
    if (!readText(path, update::manifestLimit, text, error) || !update::parse(text, current)) {
        if (force) return true;
        problem = utf8(path) + " is not a valid manifest (--force replaces it)";
        return false;
    }
    if (force || version > static_cast<std::uint32_t>(current.version)) return true;
    problem = "version " + std::to_string(version) + " is not above the store's current version " +
              std::to_string(current.version) + " (--force publishes it anyway)";
    return false;
}

// Within an epoch a signed version never goes back: a launcher that took the current one refuses
// anything below it, and another text under the same version. False with `problem` when
// `version` is at or below a current release signed in the signer's epoch.
bool checkSignedVersion(const fs::path& store, std::uint32_t version, const ReleaseSigner& signer,
                        std::string& problem) {
    std::string text, signatureText, ignored;
    update::Manifest current;
    update::Signature signature;
    if (!readText(store / manifestName, update::manifestLimit, text, ignored) ||
        !update::parse(text, current) ||
        !readText(store / signaturesFolder / sha256Of(text), update::manifestLimit, signatureText,
                  ignored) ||
        !update::parseSignature(signatureText, signature) ||
        signature.epoch != signer.header().epoch ||
        version > static_cast<std::uint32_t>(current.version)) {
        return true;
    }
    problem = "version " + std::to_string(version) + " is not above version " +
              std::to_string(current.version) + ", signed in epoch " +
              std::to_string(signature.epoch) +
              ": signed versions only grow (mirask-release trust --new-epoch starts again)";
    return false;
}

int refuse(const std::vector<std::string>& problems, Console& console) {
    for (const auto& problem : problems) console.err << "refused: " << printable(problem) << "\n";
    console.err << "nothing published (" << countText(problems.size(), "problem") << ")\n";
    return exitFailed;
}

int stop(const std::string& error, Console& console) {
    console.err << "publish stopped: " << printable(error) << "; manifest.txt is unchanged\n";
    return exitFailed;
}

// Copies made while hashing, named by their digest once every file is through.
const std::string stagedPrefix = "staged-";

// While publish writes: held around the making of each temporary file, so that Ctrl-C's
// cleanup sees every one (see InterruptCleanup).
std::mutex* creatingFiles = nullptr;

bool openTemporary(ExclusiveFile& file, const std::wstring& path, std::string* error) {
    std::unique_lock<std::mutex> lock;
    if (creatingFiles) lock = std::unique_lock<std::mutex>(*creatingFiles);
    return file.open(path, error);
}

// Where the pass that hashes `file` lists its chunks: only large contents get an index.
update::ChunkIndex* indexOf(BuildFile& file) {
    if (file.size < update::indexedSize) return nullptr;
    file.index.parameters = update::defaultChunking;
    return &file.index;
}

// Writes indexes/<sha256> for every large content of `files` whose index is missing or differs,
// in the batch protocol: all written, one flush, then named. Immutable once there, like files/.
bool writeIndexes(const std::vector<BuildFile>& files, const fs::path& indexesFolder,
                  std::string& error) {
    std::set<std::string> seen;
    std::vector<std::pair<std::wstring, std::wstring>> moves;  // temporary -> name
    auto discard = [&] {
        for (const auto& move : moves) deleteFile(move.first);
    };
    for (const auto& file : files) {
        if (file.size < update::indexedSize || !seen.insert(file.sha256).second) continue;
        const std::string text = update::writeIndex(file.index);
        const fs::path path = indexesFolder / file.sha256;
        std::string stored, ignored;
        if (fileStatus(path).kind == Kind::file && readText(path, text.size(), stored, ignored) &&
            stored == text) {
            continue;
        }
        if (moves.empty() && !makeFolders(utf8(indexesFolder), error)) return false;
        const std::wstring temporary = localOf(indexesFolder / (file.sha256 + ".tmp"));
        ExclusiveFile out;
        if (!openTemporary(out, temporary, &error) ||
            !out.write(text.data(), text.size(), &error) || !out.close(&error)) {
            out.close();
            deleteFile(temporary);
            discard();
            return false;
        }
        moves.emplace_back(temporary, localOf(path));
    }
    if (moves.empty()) return true;
    std::vector<std::wstring> written;
    for (const auto& move : moves) written.push_back(move.first);
    if (!flushWritten(localOf(indexesFolder), written, &error)) {
        discard();
        return false;
    }
    for (std::size_t i = 0; i < moves.size(); ++i) {
        if (moveFile(moves[i].first, moves[i].second, &error) != Replaced::yes) {
            for (std::size_t j = i; j < moves.size(); ++j) deleteFile(moves[j].first);
            return false;
        }
    }
    syncFolder(localOf(indexesFolder));
    return true;
}

// Copies one build file to `temporary` and fills in its digest; the copy is closed but not yet
// flushed (flushWritten does that for all of them at once).
bool copyWhileHashing(BuildFile& file, const fs::path& temporary, Progress& progress,
                      std::string& error) {
    const std::wstring local = localOf(temporary);
    ExclusiveFile copy;
    std::uint64_t size = 0;
    bool ok = openTemporary(copy, local, &error) &&
              hashFile(file.local, file.sha256, size, error, &progress.bytes, &copy, file.size,
                       indexOf(file));
    if (ok && size != file.size) {
        error = file.path + ": changed while it was read";
        ok = false;
    }
    // The disk writes this copy while the next files are read and hashed.
    if (ok) copy.startWriteback();
    ok = ok && copy.close(&error);
    if (!ok) {
        copy.close();
        deleteFile(local);
        return false;
    }
    file.staged = temporary;
    return true;
}

// Reads every build file once, on every core, and fills in its digest. A file whose size no
// stored content has cannot be in the store yet: it is copied into `staging` in the same
// pass (its `staged` set), to be named by its digest once every file is through. The problems
// name the unreadable files.
void hashAll(std::vector<BuildFile>& files, const std::set<std::uint64_t>& storedSizes,
             const fs::path& staging, Console& console, std::vector<std::string>& problems) {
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
            bool ok;
            if (storedSizes.contains(file.size)) {
                std::uint64_t size = 0;
                ok = hashFile(file.local, file.sha256, size, error, &progress.bytes, nullptr,
                              UINT64_MAX, indexOf(file));
                if (ok && size != file.size) {
                    ok = false;
                    error = file.path + ": changed while it was read";
                }
            } else {
                ok = copyWhileHashing(file,
                                      staging / (stagedPrefix + std::to_string(order[i]) + ".tmp"),
                                      progress, error);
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
    const std::wstring temporary = localOf(filesFolder / (file.sha256 + ".tmp"));
    ExclusiveFile copy;
    std::string sha256;
    std::uint64_t size = 0;
    bool ok = openTemporary(copy, temporary, &error) &&
              hashFile(file.local, sha256, size, error, &progress.bytes, &copy, file.size);
    if (ok && (size != file.size || sha256 != file.sha256)) {
        error = file.path + " changed while it was published; publish again";
        ok = false;
    }
    if (ok && copy.close(&error) &&
        replaceFile(temporary, localOf(filesFolder / file.sha256), &error) == Replaced::yes) {
        return true;
    }
    copy.close();
    deleteFile(temporary);
    return false;
}

// Temporary files that a killed publish left; the lock guarantees no one is writing them.
void removeLeftovers(const fs::path& store) {
    std::vector<FolderEntry> entries;
    std::string ignored;
    std::error_code alsoIgnored;
    for (const std::string sub :
         {update::store::filesFolder, indexesFolder, update::store::patchesFolder,
          update::store::patchListsFolder, update::store::releasesFolder, signaturesFolder, ""}) {
        const fs::path folder = sub.empty() ? store : store / sub;
        if (!listFolder(folder, entries, &ignored)) continue;
        for (const auto& entry : entries) {
            if (!entry.name.ends_with(".tmp") || entry.status.kind != Kind::file) continue;
            const std::string stem = entry.name.substr(0, entry.name.size() - 4);
            bool ours = stem == manifestName || stem == trustName;
            if (sub == update::store::filesFolder)
                ours = isContentName(stem) || stem.starts_with(stagedPrefix);
            if (sub == update::store::releasesFolder) ours = stem.ends_with(".txt");
            if (sub == signaturesFolder || sub == indexesFolder ||
                sub == update::store::patchListsFolder) {
                ours = isContentName(stem);
            }
            if (sub == update::store::patchesFolder) ours = isPatchName(stem);
            if (ours) fs::remove(folder / pathFromUtf8(entry.name), alsoIgnored);
        }
    }
}

// A publish as the command checked it: the build, the store (and what stood there), the
// version and whether an equal version may be replaced.
struct PublishRequest {
    fs::path build;
    std::string buildText;  // as given, for messages
    fs::path store;
    Kind storeKind = Kind::missing;
    std::uint32_t version = 0;
    bool force = false;
    bool dryRun = false;
    unsigned patchFrom = 2;  // releases whose contents get patches to the new ones
};

// What publish() did.
struct Published {
    enum class Result { done, refused, stopped } result = Result::done;
    // refused: each problem found, nothing changed; stopped: the one error that ended it, the
    // manifest unchanged.
    std::vector<std::string> problems;
    bool republished = false;  // releases/N.txt existed
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t newContents = 0;
    std::uint64_t newBytes = 0;
    std::size_t repaired = 0;  // stored contents whose bytes did not match their name
    Patched patched;
    bool previewed = false;  // --dry-run: printed what it would do, wrote nothing
};

// The bytes publish writes besides the contents: the release record and manifest.txt.
std::uint64_t textBytes(const std::vector<BuildFile>& files) {
    std::uint64_t bytes = 64;
    for (const auto& file : files) bytes += file.path.size() + 96;
    return 2 * bytes;
}

// --dry-run: hashes the build, writes nothing, and prints what the store would gain and what
// players on the store's current release would download.
void preview(std::vector<BuildFile>& files, const PublishRequest& request, Console& console,
             std::vector<std::string>& problems) {
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    Progress progress;
    ProgressLine line(console, "hashing", files.size(), total);
    std::mutex mutex;
    parallelFor(
        files.size(), workerCount(),
        [&](std::size_t i) {
            std::string error;
            std::uint64_t size = 0;
            if (!hashFile(files[i].local, files[i].sha256, size, error, &progress.bytes) ||
                size != files[i].size) {
                std::lock_guard<std::mutex> lock(mutex);
                problems.push_back(error.empty() ? files[i].path + ": changed while it was read"
                                                 : error);
            }
            ++progress.files;
        },
        [&] { line.show(progress); });
    line.finish();
    if (!problems.empty()) return;
    update::Manifest current;
    std::string text, ignored;
    const bool hasCurrent =
        readText(request.store / manifestName, update::manifestLimit, text, ignored) &&
        update::parse(text, current);
    std::set<std::string> seen;
    std::uint64_t newCount = 0, newBytes = 0, patchCount = 0, patchBytes = 0;
    for (const auto& file : files) {
        const FileStatus stored =
            fileStatus(request.store / update::store::filesFolder / file.sha256);
        if (seen.insert(file.sha256).second &&
            !(stored.kind == Kind::file && stored.size == file.size)) {
            ++newCount;
            newBytes += file.size;
        }
        const auto old = current.files.find(file.path);
        if (old == current.files.end() || old->second.sha256 != file.sha256) {
            ++patchCount;
            patchBytes += file.size;
        }
    }
    console.out << "would publish version " << request.version << ": "
                << countText(files.size(), "file") << ", " << bytesText(total) << "\n"
                << "would add " << countText(newCount, "new content") << ", " << bytesText(newBytes)
                << ", to the store\n";
    if (hasCurrent) {
        std::size_t removed = 0;
        for (const auto& [path, file] : current.files) {
            removed += std::none_of(files.begin(), files.end(),
                                    [&](const BuildFile& f) { return f.path == path; });
        }
        console.out << "players on version " << current.version << " would download "
                    << countText(patchCount, "file") << ", " << bytesText(patchBytes)
                    << (removed ? "; " + countText(removed, "file") + " would be deleted" : "")
                    << "\n";
    }
}

// The files of the build that a release lists, each problem found on the way added to
// `problems`. The launcher's own files and folders without files are left out with a notice on
// `console`.
std::vector<BuildFile> readBuild(const PublishRequest& request, Console& console,
                                 std::vector<std::string>& problems) {
    Build build;
    walk(request.build, "", build);
    std::vector<BuildFile> files;
    for (auto& file : build.files) {
        if (file.path.find('/') == std::string::npos && isReserved(file.path)) {
            console.out << "left out " << file.path << ": it is one of the launcher's own files\n";
        } else {
            files.push_back(std::move(file));
        }
    }
    for (const auto& folder : build.emptyFolders) {
        console.out << "left out " << printable(folder)
                    << "/: a folder without files (a manifest lists files only)\n";
    }
    problems.insert(problems.end(), build.problems.begin(), build.problems.end());
    checkPaths(files, request.version, problems);
    if (files.empty() && build.problems.empty()) {
        problems.push_back(request.buildText + " has no files to publish");
    }
    return files;
}

// Whether the store takes the release's version and, when it is signed, the signer can sign it
// there; each reason it cannot is added to `problems`.
void checkRelease(const PublishRequest& request, ReleaseSigner& signer,
                  const std::vector<BuildFile>& files, std::vector<std::string>& problems) {
    std::string versionProblem;
    if (!checkVersion(request.store, request.version, request.force, versionProblem)) {
        problems.push_back(versionProblem);
    }
    if (!signer.active()) return;
    std::string keyProblem;
    if (!signer.load(keyProblem) || !signer.prepare(request.store, keyProblem) ||
        !checkSignedVersion(request.store, request.version, signer, keyProblem)) {
        problems.push_back(keyProblem);
    }
    // A keyed launcher keeps its own file there.
    for (const auto& file : files) {
        if (update::lowerAscii(file.path) == "launcher-trust.txt") {
            problems.push_back(
                "launcher-trust.txt: the file of launchers built with release keys; a "
                "signed release cannot list it");
        }
    }
}

// What stood in the store before publish made its folders and took its lock.
struct StoreParts {
    bool store = false;
    bool files = false;
    bool releases = false;
    bool lockFile = false;
};

StoreParts partsOf(const PublishRequest& request) {
    return {request.storeKind != Kind::missing,
            fileStatus(request.store / update::store::filesFolder).kind != Kind::missing,
            fileStatus(request.store / update::store::releasesFolder).kind != Kind::missing,
            fileStatus(request.store / lockFileName).kind != Kind::missing};
}

// Until hashing has made every copy, a refusal takes back what publish made: the copies, the lock
// file, the folders and a new store. Done when this goes, unless committed; from then on what is
// named stays for the next publish.
class Rollback {
  public:
    Rollback(const fs::path& store, const StoreParts& before, std::unique_ptr<StoreLock>& lock,
             const std::vector<BuildFile>& files)
        : store(store), before(before), lock(lock), files(files) {}
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    ~Rollback() {
        if (committed) return;
        std::error_code ignored;
        for (const auto& file : files) {
            if (!file.staged.empty()) fs::remove(file.staged, ignored);
        }
        // Released first: a folder cannot go while the lock file in it is open.
        lock.reset();
        if (!before.store) {
            fs::remove_all(store, ignored);
            return;
        }
        if (!before.lockFile) fs::remove(store / lockFileName, ignored);
        if (!before.files) fs::remove(store / update::store::filesFolder, ignored);
        if (!before.releases) fs::remove(store / update::store::releasesFolder, ignored);
    }
    void commit() { committed = true; }

  private:
    const fs::path& store;
    const StoreParts before;
    std::unique_ptr<StoreLock>& lock;
    const std::vector<BuildFile>& files;
    bool committed = false;
};

// The sizes of the contents in files/.
bool storedSizesIn(const fs::path& filesFolder, std::set<std::uint64_t>& sizes,
                   std::string& error) {
    std::vector<FolderEntry> entries;
    if (!listFolder(filesFolder, entries, &error)) return false;
    for (const auto& entry : entries) {
        if (entry.status.kind == Kind::file && isContentName(entry.name)) {
            sizes.insert(entry.status.size);
        }
    }
    return true;
}

// Hashes the build, copying into files/ what cannot be stored yet (see hashAll), once the disk
// is known to take those copies. False with the problems: no room, or files it could not read.
bool stage(std::vector<BuildFile>& files, const fs::path& store,
           const std::set<std::uint64_t>& storedSizes, Console& console,
           std::vector<std::string>& problems) {
    const fs::path filesFolder = store / update::store::filesFolder;
    // What hashing copies into the store: checked before a byte is written.
    std::uint64_t stagingBytes = textBytes(files), have = 0;
    for (const auto& file : files) {
        if (!storedSizes.contains(file.size)) stagingBytes += file.size;
    }
    if (freeSpace(localOf(filesFolder), have) && have < stagingBytes) {
        problems.push_back(notEnoughSpace(utf8(store), stagingBytes, have));
    } else {
        hashAll(files, storedSizes, filesFolder, console, problems);
    }
    return problems.empty();
}

// The new contents a publish adds to files/, for its summary.
struct Added {
    std::size_t named = 0;     // copies made while hashing
    std::size_t copied = 0;    // copies made afterwards, repairs included
    std::size_t repaired = 0;  // stored contents whose bytes did not match their name
    std::uint64_t bytes = 0;   // of the new contents, repairs left out
};

// Names the copies made while hashing by their digests, after one flush for all of them: a
// content's name never stands for bytes that are not on disk. A copy of a content that another
// build file brought too is dropped. Each digest named goes into `planned`.
bool nameStaged(const std::vector<BuildFile>& files, const fs::path& filesFolder,
                std::set<std::string>& planned, Added& added, std::string& error) {
    std::vector<std::wstring> staged;
    for (const auto& file : files) {
        if (!file.staged.empty()) staged.push_back(localOf(file.staged));
    }
    if (!flushWritten(localOf(filesFolder), staged, &error)) return false;
    for (const auto& file : files) {
        if (file.staged.empty()) continue;
        std::error_code ignored;
        if (!planned.insert(file.sha256).second) {
            fs::remove(file.staged, ignored);
            continue;
        }
        if (moveFile(localOf(file.staged), localOf(filesFolder / file.sha256), &error) !=
            Replaced::yes) {
            deleteFile(localOf(file.staged));
            return false;
        }
        ++added.named;
        added.bytes += file.size;
    }
    syncFolder(localOf(filesFolder));
    return true;
}

// The contents still to copy, largest first: one per content not yet stored, from the first
// build file that has it, and each stored one whose bytes do not match its name (named on
// `console`). A content already there is proved by its hash: a flipped byte keeps the size, and
// would otherwise stay for good.
std::vector<const BuildFile*> planCopies(const std::vector<BuildFile>& files,
                                         const fs::path& filesFolder,
                                         std::set<std::string>& planned, Console& console,
                                         Added& added) {
    std::vector<const BuildFile*> copies, stored;
    std::uint64_t storedBytes = 0;
    for (const auto& file : files) {
        if (!planned.insert(file.sha256).second) continue;
        const FileStatus there = fileStatus(filesFolder / file.sha256);
        if (there.kind == Kind::file && there.size == file.size) {
            stored.push_back(&file);
            storedBytes += file.size;
        } else {
            copies.push_back(&file);
            added.bytes += file.size;
        }
    }
    std::vector<char> damaged(stored.size(), 0);
    {
        Progress progress;
        ProgressLine checkLine(console, "checking stored", stored.size(), storedBytes);
        if (!stored.empty()) {
            parallelFor(
                stored.size(), workerCount(),
                [&](std::size_t i) {
                    std::string sha256, ignored;
                    std::uint64_t size = 0;
                    const bool read = hashFile(filesFolder / stored[i]->sha256, sha256, size,
                                               ignored, &progress.bytes);
                    damaged[i] = !read || size != stored[i]->size || sha256 != stored[i]->sha256;
                    ++progress.files;
                },
                [&] { checkLine.show(progress); });
        }
        checkLine.finish();
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!damaged[i]) continue;
        console.out << "replacing files/" << stored[i]->sha256 << " (for "
                    << printable(stored[i]->path)
                    << "): its bytes do not match its name, the stored copy is damaged\n";
        copies.push_back(stored[i]);
        ++added.repaired;
    }
    std::stable_sort(copies.begin(), copies.end(),
                     [](const BuildFile* a, const BuildFile* b) { return a->size > b->size; });
    added.copied = copies.size();
    return copies;
}

// Copies every content of the build that files/ lacks or holds damaged, on every core, once the
// disk is known to take them. False with the first error.
bool copyMissing(const std::vector<BuildFile>& files, const fs::path& store,
                 std::set<std::string>& planned, Console& console, Added& added,
                 std::string& error) {
    const fs::path filesFolder = store / update::store::filesFolder;
    const std::vector<const BuildFile*> copies =
        planCopies(files, filesFolder, planned, console, added);
    std::uint64_t allCopyBytes = 0;
    for (const auto* copy : copies) allCopyBytes += copy->size;

    // What is kept when the disk is found full here: the contents named so far, each whole.
    const std::string kept = added.named ? "; the " + countText(added.named, "new content") +
                                               " copied so far stay for the next publish"
                                         : "";
    if (std::uint64_t free = 0;
        freeSpace(localOf(filesFolder), free) && free < allCopyBytes + textBytes(files)) {
        error = notEnoughSpace(utf8(store), allCopyBytes + textBytes(files), free) + kept;
        return false;
    }
    Progress progress;
    ProgressLine copyLine(console, "copying", copies.size(), allCopyBytes);
    std::mutex mutex;
    std::atomic<bool> failed{false};
    if (!copies.empty()) {
        parallelFor(
            copies.size(), workerCount(),
            [&](std::size_t i) {
                if (failed) return;
                std::string copyError;
                if (!copyContent(*copies[i], filesFolder, progress, copyError)) {
                    std::lock_guard<std::mutex> guard(mutex);
                    if (!failed.exchange(true)) error = copyError;
                }
                ++progress.files;
            },
            [&] { copyLine.show(progress); });
    }
    copyLine.finish();
    if (failed) error += kept;
    return !failed;
}

// Writes `release`: the list of the patches it offers and its signatures first, so that a
// manifest a launcher sees is never without them, then releases/N.txt and, last, manifest.txt.
// `republished` tells whether releases/N.txt was there.
bool writeRelease(const PublishRequest& request, ReleaseSigner& signer,
                  const update::Manifest& release, const std::vector<update::PatchOffer>& offers,
                  bool& republished, std::string& error) {
    const std::string text = update::write(release);
    const fs::path& store = request.store;
    const fs::path releasesFolder = store / update::store::releasesFolder;
    const std::string releaseName = std::to_string(request.version) + ".txt";
    if (!writePatchList(store, sha256Of(text), offers, error)) return false;
    if (signer.active() && !signer.sign(store, text, error)) return false;
    republished = fileStatus(releasesFolder / releaseName).kind != Kind::missing;
    return writeText(releasesFolder / releaseName, releasesFolder / (releaseName + ".tmp"), text,
                     error) &&
           writeText(store / manifestName, store / (std::string(manifestName) + ".tmp"), text,
                     error);
}

// Publishes the build `request` names into its store, printing progress and what it leaves out
// on `console`; what it did, or why not, is for the caller to report.
Published publish(const PublishRequest& request, ReleaseSigner& signer, Console& console) {
    const fs::path& store = request.store;
    Published outcome;
    auto refused = [&](std::vector<std::string> problems) {
        outcome.result = Published::Result::refused;
        outcome.problems = std::move(problems);
        return outcome;
    };
    auto stopped = [&](const std::string& error) {
        outcome.result = Published::Result::stopped;
        outcome.problems = {error};
        return outcome;
    };
    std::vector<std::string> problems;
    std::vector<BuildFile> files = readBuild(request, console, problems);
    checkRelease(request, signer, files, problems);
    if (!problems.empty()) return refused(problems);
    if (request.dryRun) {
        preview(files, request, console, problems);
        if (!problems.empty()) return refused(problems);
        outcome.previewed = true;
        return outcome;
    }

    // From here on the store changes.
    const fs::path filesFolder = store / update::store::filesFolder;
    const StoreParts before = partsOf(request);
    std::string error;
    if (!makeFolders(utf8(filesFolder), error) ||
        !makeFolders(utf8(store / update::store::releasesFolder), error)) {
        return stopped(error);
    }
    auto lock = std::make_unique<StoreLock>();
    if (!lock->acquire(store, error)) return stopped(error);
    // Another publish may have finished since the first look.
    if (std::string versionProblem;
        !checkVersion(store, request.version, request.force, versionProblem)) {
        return refused({versionProblem});
    }
    removeLeftovers(store);
    InterruptCleanup interrupt([&] { removeLeftovers(store); });
    creatingFiles = &interrupt.creating;
    struct Done {
        ~Done() { creatingFiles = nullptr; }
    } done;

    std::set<std::uint64_t> storedSizes;
    if (!storedSizesIn(filesFolder, storedSizes, error)) return stopped(error);
    Rollback rollback(store, before, lock, files);
    if (!stage(files, store, storedSizes, console, problems)) return refused(problems);
    rollback.commit();

    // A stop from here on keeps what is done; manifest.txt, written last, is unchanged.
    Added added;
    std::set<std::string> planned;
    if (!nameStaged(files, filesFolder, planned, added, error) ||
        !copyMissing(files, store, planned, console, added, error) ||
        !writeIndexes(files, store / indexesFolder, error)) {
        return stopped(error);
    }
    update::Manifest release;
    release.version = static_cast<std::int32_t>(request.version);
    for (const auto& file : files) release.files[file.path] = update::File{file.sha256, file.size};
    const PatchWork patchWork{store, release.version, request.patchFrom, openTemporary};
    if ((request.patchFrom > 0 && !writePatches(patchWork, release, outcome.patched, error)) ||
        !writeRelease(request, signer, release, outcome.patched.offers, outcome.republished,
                      error)) {
        return stopped(error);
    }

    outcome.files = files.size();
    for (const auto& file : files) outcome.bytes += file.size;
    outcome.newContents = added.named + added.copied - added.repaired;
    outcome.newBytes = added.bytes;
    outcome.repaired = added.repaired;
    return outcome;
}

}  // namespace

int publishCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    if (!line.values.contains("--version")) {
        return usageError(info, "--version N is required", console);
    }
    std::uint32_t version = 0;
    if (!parseNumber(line.values["--version"], version)) {
        return usageError(info, "--version takes a whole number from 0 to 999999999", console);
    }

    std::uint32_t patchFrom = 2;
    if (line.values.contains("--patch-from") &&
        (!parseNumber(line.values["--patch-from"], patchFrom) || patchFrom > 100)) {
        return usageError(info, "--patch-from takes a whole number from 0 to 100", console);
    }

    ReleaseSigner signer;
    if (std::string usage; !signer.configure(line, usage)) return usageError(info, usage, console);

    const std::string buildText = line.operands[0];
    const std::string storeText = line.operands[1];
    const fs::path buildDir = pathFromUtf8(buildText);
    const fs::path store = pathFromUtf8(storeText);

    if (std::string problem = folderProblem(buildText); !problem.empty()) {
        return refuse({problem}, console);
    }
    const Kind storeKind = targetStatus(store).kind;
    if (storeKind == Kind::missing) {
        if (std::string blocked = folderBlocked(storeText); !blocked.empty()) {
            return refuse({blocked}, console);
        }
    } else if (storeKind != Kind::folder) {
        return refuse({storeText + " is not a folder"}, console);
    }
    if (within(store, buildDir) || within(buildDir, store)) {
        return refuse(
            {storeText + " and " + buildText + " overlap: keep the store outside the build"},
            console);
    }
    // Swapped operands would turn the store into a build and the build into a store.
    if (fileStatus(buildDir / manifestName).kind == Kind::file &&
        fileStatus(buildDir / update::store::filesFolder).kind == Kind::folder) {
        return refuse({"BUILD_DIR " + buildText +
                       " is a release store (it holds manifest.txt and files/), not a build: "
                       "the build comes first, the store second"},
                      console);
    }
    if (storeKind == Kind::folder && fileStatus(store / manifestName).kind == Kind::missing &&
        fileStatus(store / update::store::filesFolder).kind != Kind::folder) {
        std::vector<FolderEntry> entries;
        std::string error;
        if (!listFolder(store, entries, &error)) return refuse({error}, console);
        // A new store may hold its trust document first, and the lock that wrote it.
        std::erase_if(entries, [](const FolderEntry& entry) {
            return entry.name == trustName || entry.name == lockFileName;
        });
        if (!entries.empty()) {
            return refuse({"STORE_DIR " + storeText +
                           " is neither empty nor a release store (it holds no manifest.txt "
                           "and no files/): name a new or empty folder, or a store"},
                          console);
        }
    }

    PublishRequest request{
        buildDir, buildText, store, storeKind, version, line.has("--force"), line.has("--dry-run"),
        patchFrom};
    const Published published = publish(request, signer, console);
    switch (published.result) {
        case Published::Result::refused:
            return refuse(published.problems, console);
        case Published::Result::stopped:
            return stop(published.problems.front(), console);
        case Published::Result::done:
            break;
    }
    if (published.previewed) return exitOk;
    if (published.republished) {
        console.out << "replaced releases/" << version << ".txt: version " << version
                    << " now lists this build\n";
    }
    console.out << "published version " << version << ": " << countText(published.files, "file")
                << ", " << bytesText(published.bytes) << "; "
                << countText(published.newContents, "new content") << ", "
                << bytesText(published.newBytes);
    if (published.repaired) {
        console.out << "; " << countText(published.repaired, "damaged content") << " replaced";
    }
    console.out << "\n";
    const Patched& patched = published.patched;
    if (!patched.offers.empty()) {
        console.out << "offers " << patched.offers.size()
                    << (patched.offers.size() == 1 ? " patch" : " patches")
                    << " to players of earlier releases (" << patched.written << " new, "
                    << bytesText(patched.writtenBytes) << ")\n";
    }
    if (patched.unmade > 0) {
        console.out << "made no patches: this build of mirask-release cannot (patches are made "
                       "on Linux); players get chunk deltas\n";
    }
    if (signer.active()) console.out << "signed with " << signer.summary() << "\n";
    return exitOk;
}

}  // namespace release
