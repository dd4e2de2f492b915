#include "release/publish_patches.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "launcher/sha256.h"
#include "release/store.h"
#include "update/chunks.h"
#include "update/store_names.h"

#ifdef MIRASK_MAKES_PATCHES
#include "patch/patch_diff.h"
#endif

namespace release {
namespace {

namespace fs = std::filesystem;

// The store's last `from` releases before `version`, newest first; unreadable ones are left out.
std::vector<update::Manifest> earlierReleases(const fs::path& store, std::int32_t version,
                                              unsigned from) {
    std::vector<FolderEntry> entries;
    std::set<std::int32_t, std::greater<>> versions;
    if (!listFolder(store / update::store::releasesFolder, entries)) return {};
    for (const auto& entry : entries) {
        const std::string& name = entry.name;
        if (!name.ends_with(".txt") || name.size() < 5 || name.size() > 13) continue;
        const std::string digits = name.substr(0, name.size() - 4);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::int32_t number = std::stoi(digits);
        if (number < version && std::to_string(number) == digits) versions.insert(number);
    }
    std::vector<update::Manifest> releases;
    for (std::int32_t number : versions) {
        if (releases.size() == from) break;
        std::string text, ignored;
        update::Manifest release;
        if (readText(store / update::store::releaseName(static_cast<std::uint64_t>(number)),
                     update::manifestLimit, text, ignored) &&
            update::parse(text, release)) {
            releases.push_back(std::move(release));
        }
    }
    return releases;
}

std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The entry of `old` that the file at `path` of `release` replaces: the same path, or, for a
// file that moved, the one file of the same name that `release` no longer lists.
const update::File* replacedEntry(const update::Manifest& old, const update::Manifest& release,
                                  const std::string& path) {
    if (auto same = old.files.find(path); same != old.files.end()) return &same->second;
    const update::File* moved = nullptr;
    for (const auto& [oldPath, file] : old.files) {
        if (fileName(oldPath) != fileName(path) || release.files.contains(oldPath)) continue;
        if (moved) return nullptr;  // several candidates: none is the file
        moved = &file;
    }
    return moved;
}

// What the chunk delta would send for `newContent` to a player holding `oldContent`: its index
// and the chunks the old content lacks; a content without an index comes whole.
std::uint64_t deltaCost(std::string_view oldContent, std::string_view newContent) {
    if (newContent.size() < update::indexedSize) return newContent.size();
    std::unordered_set<std::uint64_t> held;
    for (const auto& chunk : update::chunkIndexOf(oldContent).chunks) held.insert(chunk.hash);
    const update::ChunkIndex index = update::chunkIndexOf(newContent);
    std::uint64_t cost = update::writeIndex(index).size();
    for (const auto& chunk : index.chunks) {
        if (!held.contains(chunk.hash)) cost += chunk.size;
    }
    return cost;
}

// Files written under temporary names, then, on commit, put on disk with one flush and named;
// what is not committed is deleted.
class Batch {
  public:
    explicit Batch(fs::path folder) : folder(std::move(folder)) {}
    ~Batch() {
        for (const auto& move : moves) deleteFile(move.first);
    }
    bool add(const PatchWork& work, const std::string& name, const std::string& bytes,
             std::string& error) {
        if (moves.empty() && !makeFolders(utf8(folder), error)) return false;
        const std::wstring temporary = localOf(folder / (name + ".tmp"));
        ExclusiveFile out;
        if (!work.openTemporary(out, temporary, &error) ||
            !out.write(bytes.data(), bytes.size(), &error) || !out.close(&error)) {
            out.close();
            deleteFile(temporary);
            return false;
        }
        moves.emplace_back(temporary, localOf(folder / name));
        return true;
    }
    bool commit(std::string& error) {
        if (moves.empty()) return true;
        std::vector<std::wstring> written;
        for (const auto& move : moves) written.push_back(move.first);
        if (!flushWritten(localOf(folder), written, &error)) return false;
        for (const auto& move : moves) {
            if (moveFile(move.first, move.second, &error) != Replaced::yes) return false;
        }
        moves.clear();
        syncFolder(localOf(folder));
        return true;
    }

  private:
    fs::path folder;
    std::vector<std::pair<std::wstring, std::wstring>> moves;  // temporary -> name
};

}  // namespace

bool makesPatches() {
#ifdef MIRASK_MAKES_PATCHES
    return true;
#else
    return false;
#endif
}

bool writePatches(const PatchWork& work, const update::Manifest& release, Patched& patched,
                  std::string& error) {
    struct Pair {
        update::File from, to;
    };
    std::map<std::pair<std::string, std::string>, Pair> pairs;  // (new, old): the list's order
    for (const update::Manifest& old : earlierReleases(work.store, work.version, work.from)) {
        for (const auto& [path, file] : release.files) {
            const update::File* replaced = replacedEntry(old, release, path);
            if (replaced && replaced->sha256 != file.sha256) {
                pairs.try_emplace({file.sha256, replaced->sha256}, Pair{*replaced, file});
            }
        }
    }
    const fs::path patches = work.store / update::store::patchesFolder;
    const fs::path files = work.store / update::store::filesFolder;
    Batch batch(patches);
    for (const auto& [key, pair] : pairs) {
        if (pair.from.size > patchContentLimit || pair.to.size > patchContentLimit) {
            ++patched.tooLarge;
            continue;
        }
        const std::string name = pair.from.sha256 + "-" + pair.to.sha256;
        // Immutable, like files/: one already stored is offered as it is (verify checks it).
        if (const FileStatus stored = fileStatus(patches / name); stored.kind == Kind::file) {
            patched.offers.push_back({pair.from.sha256, pair.to.sha256, stored.size});
            continue;
        }
        if (!makesPatches()) {
            ++patched.unmade;
            continue;
        }
        std::string oldContent, newContent;
        if (!readText(files / pair.from.sha256, pair.from.size, oldContent, error) ||
            !readText(files / pair.to.sha256, pair.to.size, newContent, error)) {
            return false;
        }
        // A stored content that does not match its name makes no patch: verify names it.
        if (sha256Of(oldContent) != pair.from.sha256 || sha256Of(newContent) != pair.to.sha256) {
            continue;
        }
        std::string patch;
#ifdef MIRASK_MAKES_PATCHES
        if (!patch::makePatch(oldContent, newContent, patch, error)) return false;
#endif
        if (patch.size() * 2 > deltaCost(oldContent, newContent)) {
            ++patched.skipped;
            continue;
        }
        if (!batch.add(work, name, patch, error)) return false;
        patched.offers.push_back({pair.from.sha256, pair.to.sha256, patch.size()});
        ++patched.written;
        patched.writtenBytes += patch.size();
    }
    if (!batch.commit(error)) return false;
    std::sort(patched.offers.begin(), patched.offers.end());
    return true;
}

bool writePatchList(const fs::path& store, const std::string& manifestSha256,
                    const std::vector<update::PatchOffer>& offers, std::string& error) {
    if (offers.empty()) return true;
    std::string text = update::writePatchList(offers);
    // A list a run would refuse offers nothing: past the limit, the last offers go.
    if (text.size() >= update::patchListLimit) {
        text.resize(text.rfind('\n', update::patchListLimit - 2) + 1);
    }
    const fs::path folder = store / update::store::patchListsFolder;
    return makeFolders(utf8(folder), error) &&
           writeText(folder / manifestSha256, folder / (manifestSha256 + ".tmp"), text, error);
}

}  // namespace release
