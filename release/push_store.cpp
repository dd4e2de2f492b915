/*
 * Decides which files of a store folder are objects to upload and in which order. isStoreKey()
 * sorts a key into a rank by its folder and the form of its name, or rejects it; storeObjects()
 * lists the store one level deep, asks it about each file and sorts what it accepts by rank.
 * Temporary files are told apart by isTemporary(), which publishLeftovers() also uses to report
 * them with their sizes. The functions share no state.
 */
#include "release/push_store.h"

#include <algorithm>

#include "launcher/file_ops.h"
#include "release/arguments.h"
#include "release/signing.h"
#include "release/store.h"

namespace release {
namespace {

namespace fs = std::filesystem;

// The name without its four-character ending must parse as a 32-bit number, so 12.txt passes and
// notes.txt does not; the number itself is dropped.
bool isReleaseName(const std::string& name) {
    std::uint32_t version = 0;
    return name.ends_with(".txt") && parseNumber(name.substr(0, name.size() - 4), version);
}

// A file publish writes under a temporary name: "<name>.tmp" or "staged-N.tmp".
bool isTemporary(const std::string& folder, const std::string& name) {
    if (!name.ends_with(".tmp")) return false;
    const std::string stem = name.substr(0, name.size() - 4);
    // An empty folder stands for the root of the store, where only the manifest's temporary name
    // counts.
    if (folder.empty()) return stem == manifestName;
    if (folder == update::store::filesFolder)
        return isContentName(stem) || stem.starts_with("staged-");
    if (folder == update::store::releasesFolder) return isReleaseName(stem);
    if (folder == update::store::patchesFolder) return isPatchName(stem);
    // What remains are the folders whose files carry content names: indexes, patch lists and
    // signatures.
    return isContentName(stem);
}

// True when `key` lies directly in the store's `folder`; `name` is then its name there.
bool inFolder(const std::string& key, const char* folder, std::string& name) {
    // The slash keeps a longer folder name with the same beginning from matching. A deeper key
    // such as files/a/b would give the name a/b, so callers must still check the form of the name.
    const std::string prefix = std::string(folder) + "/";
    if (!key.starts_with(prefix)) return false;
    name = key.substr(prefix.size());
    return true;
}

}  // namespace

// Works on the key's text alone and touches no file. `rank` may be null, and is left unwritten
// when the key is rejected.
bool isStoreKey(const std::string& key, Rank* rank) {
    using namespace update::store;
    Rank found;
    std::string name;
    if (key == manifestName) {
        found = Rank::manifest;
    } else if (key == trustName) {
        found = Rank::trust;
    } else if (inFolder(key, filesFolder, name) && isContentName(name)) {
        found = Rank::files;
    } else if (inFolder(key, indexesFolder, name) && isContentName(name)) {
        found = Rank::indexes;
    } else if (inFolder(key, patchesFolder, name) && isPatchName(name)) {
        found = Rank::patches;
    } else if (inFolder(key, patchListsFolder, name) && isContentName(name)) {
        found = Rank::patchLists;
    } else if (inFolder(key, signaturesFolder, name) && isContentName(name)) {
        found = Rank::signatures;
    } else if (inFolder(key, releasesFolder, name) && isReleaseName(name)) {
        found = Rank::releases;
    } else {
        return false;
    }
    if (rank) *rank = found;
    return true;
}

// On false, `error` comes from the listing that failed, and both lists may hold unsorted entries
// from the folders before it, so they must not be used.
bool storeObjects(const fs::path& store, std::vector<StoreObject>& objects,
                  std::vector<std::string>& leftovers, std::string& error) {
    objects.clear();
    leftovers.clear();
    for (const std::string folder :
         {update::store::filesFolder, indexesFolder, update::store::patchesFolder,
          update::store::patchListsFolder, signaturesFolder, update::store::releasesFolder, ""}) {
        const fs::path path = folder.empty() ? store : store / folder;
        // A folder that does not exist adds nothing and is no error, so a store without patches
        // still lists.
        if (fileStatus(path).kind == Kind::missing) continue;
        std::vector<FolderEntry> entries;
        if (!listFolder(path, entries, &error)) return false;
        for (const auto& entry : entries) {
            const std::string key = folder.empty() ? entry.name : folder + "/" + entry.name;
            if (entry.status.kind != Kind::file) continue;
            Rank rank;
            if (isStoreKey(key, &rank)) {
                StoreObject object{
                    key, path / pathFromUtf8(entry.name), entry.status.size, {}, rank};
                // A file in this folder is named by its digest, so the name serves as the hash
                // without reading the contents; for the other ranks it stays empty here.
                if (rank == Rank::files) object.sha256 = entry.name;
                objects.push_back(std::move(object));
            } else if (isTemporary(folder, entry.name)) {
                leftovers.push_back(key);
            }
        }
    }
    // The order of the values in Rank is the upload order, so changing it there changes it here.
    // The key settles ties, which makes the order the same on each run.
    std::sort(objects.begin(), objects.end(), [](const StoreObject& a, const StoreObject& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.key < b.key;
    });
    std::sort(leftovers.begin(), leftovers.end());
    return true;
}

// Unlike storeObjects(), this passes over a folder it cannot list and drops the error text, so an
// empty result does not prove that there are no leftovers.
std::vector<std::pair<std::string, std::uint64_t>> publishLeftovers(const fs::path& store) {
    std::vector<std::pair<std::string, std::uint64_t>> found;
    for (const std::string folder :
         {update::store::filesFolder, update::store::releasesFolder, signaturesFolder,
          indexesFolder, update::store::patchesFolder, update::store::patchListsFolder, ""}) {
        const fs::path path = folder.empty() ? store : store / folder;
        std::vector<FolderEntry> entries;
        std::string ignored;
        if (!listFolder(path, entries, &ignored)) continue;
        for (const auto& entry : entries) {
            if (entry.status.kind == Kind::file && isTemporary(folder, entry.name)) {
                found.emplace_back(folder.empty() ? entry.name : folder + "/" + entry.name,
                                   entry.status.size);
            }
        }
    }
    // Pairs compare by key first, and each key occurs once, so the sizes never affect the order.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace release
