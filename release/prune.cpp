#include <algorithm>
#include <functional>
#include <set>

#include "launcher/file_ops.h"
#include "release/arguments.h"
#include "release/signing.h"
#include "release/store.h"

namespace release {
namespace {

namespace fs = std::filesystem;

const CommandInfo info{
    "prune",
    "STORE_DIR [--keep K] [--dry-run] [--force]",
    "Deletes the contents that neither manifest.txt nor the newest K releases of releases/\n"
    "reference.",
    "Keeping a few releases lets a player who is some releases behind still update while the\n"
    "store changes. Only files of files/ whose names are 64 lowercase hexadecimal digits are ever\n"
    "deleted; release records are kept. Signatures in signatures/ and patch lists in\n"
    "patchlists/ of releases it does not keep are deleted too, and so are the chunk indexes in\n"
    "indexes/ of the contents it deletes and the patches in patches/ from or to them. The\n"
    "store is locked against a publish meanwhile.\n"
    "\n"
    "Nothing is deleted while manifest.txt differs from releases/N.txt of its version (or that\n"
    "is missing), or while any release text it reads lacks the line end after its last line: a\n"
    "text cut short still parses, and would let prune delete contents the release needs.\n"
    "\n"
    "options:\n"
    "  --keep K    how many of the newest releases of releases/ to keep, the current one\n"
    "              included: 3 (the default) keeps the current release and the two before it\n"
    "  --dry-run   only print what would be deleted; takes no lock that writes, so it works\n"
    "              on a read-only store\n"
    "  --force     needed for --keep 0, which keeps no release record: players on any release\n"
    "              but manifest.txt's lose their update path. What manifest.txt needs (its\n"
    "              contents, signature and patch list) is never deleted\n"
    "\n"
    "exit: 0 pruned, 1 refused (nothing deleted) or a deletion failed, 2 usage\n",
    {"--dry-run", "--force"},
    {"--keep"},
    1,
    1};

// A release text as publish wrote it: it parses and ends with a line end.
bool readManifest(const fs::path& path, update::Manifest& manifest, std::string& text,
                  std::string& error) {
    if (!readText(path, update::manifestLimit, text, error)) return false;
    if (!update::parse(text, manifest)) {
        error = utf8(path) + " is not a valid manifest";
        return false;
    }
    if (!endsWithLineEnd(text)) {
        error = utf8(path) +
                " has no line end after its last line (publish always writes one): it may be "
                "cut short";
        return false;
    }
    return true;
}

// The release records, newest first.
bool releaseRecords(const fs::path& folder,
                    std::vector<std::pair<std::uint32_t, std::string>>& records,
                    std::string& error) {
    records.clear();
    if (fileStatus(folder).kind == Kind::missing) return true;
    std::vector<FolderEntry> entries;
    if (!listFolder(folder, entries, &error)) return false;
    for (const auto& entry : entries) {
        std::uint32_t version = 0;
        if (entry.status.kind == Kind::file && entry.name.ends_with(".txt") &&
            parseNumber(entry.name.substr(0, entry.name.size() - 4), version)) {
            records.emplace_back(version, entry.name);
        }
    }
    std::sort(records.rbegin(), records.rend());
    return true;
}

// A prune as the command checked it.
struct PruneRequest {
    fs::path store;
    std::uint32_t keep = 3;  // the newest release records to keep
    bool dryRun = false;     // delete nothing, take no lock that writes
};

// A file that prune deleted (or would delete), could not delete, or a folder it could not go
// through; in the order they came.
struct Removal {
    std::string folder;      // a folder of the store layout
    std::string name;        // empty when the folder was not gone through
    std::uint64_t size = 0;  // of a content of files/
    bool failed = false;     // not deleted, or the folder not gone through
    std::string error;       // why: the system's reason, or the folder's whole line
};

// What prune() did.
struct Pruned {
    std::string refusal;  // not empty: nothing was deleted, for this reason
    std::vector<Removal> removals;
    std::uint64_t freedCount = 0;
    std::uint64_t freedBytes = 0;
    std::uint64_t keptCount = 0;  // contents kept
    std::size_t releases = 0;     // records kept
};

// What prune keeps: the contents that manifest.txt and the newest records list, and the
// digests of their texts, which name their signatures and patch lists.
struct Kept {
    std::set<std::string> contents;
    std::set<std::string> texts;
    std::size_t releases = 0;
};

// False with why when manifest.txt is not the record of its version, or a text it must read is
// missing, cut or unreadable.
bool whatToKeep(const fs::path& store, std::uint32_t keep, Kept& kept, std::string& error) {
    update::Manifest manifest;
    std::string text;
    if (!readManifest(store / manifestName, manifest, text, error)) return false;
    for (const auto& entry : manifest.files) kept.contents.insert(entry.second.sha256);
    kept.texts.insert(sha256Of(text));
    // A manifest.txt cut at a line end still parses and ends well; only its record shows it.
    const std::string recordName = std::to_string(manifest.version) + ".txt";
    const fs::path recordPath = store / update::store::releasesFolder / recordName;
    std::string recorded;
    if (fileStatus(recordPath).kind == Kind::missing) {
        error = utf8(recordPath) + ", the record of manifest.txt's version, is missing: " +
                "a manifest.txt cut short cannot be told from a whole one";
        return false;
    }
    if (!readText(recordPath, update::manifestLimit, recorded, error)) return false;
    if (recorded != text) {
        error = utf8(store / manifestName) + " differs from " + utf8(recordPath) +
                ", which publish wrote with it: one of them was cut or changed";
        return false;
    }

    std::vector<std::pair<std::uint32_t, std::string>> records;
    if (!releaseRecords(store / update::store::releasesFolder, records, error)) return false;
    if (records.size() > keep) records.resize(keep);
    for (const auto& record : records) {
        const fs::path path = store / update::store::releasesFolder / pathFromUtf8(record.second);
        update::Manifest release;
        std::string releaseText;
        if (!readManifest(path, release, releaseText, error)) return false;
        for (const auto& entry : release.files) kept.contents.insert(entry.second.sha256);
        kept.texts.insert(sha256Of(releaseText));
    }
    kept.releases = records.size();
    return true;
}

// Deletes (or with `dryRun` lists) every file of STORE/FOLDER whose name `doomed` picks.
void pruneFiles(const fs::path& store, const std::string& folderName,
                const std::function<bool(const std::string&)>& doomed, bool dryRun,
                std::vector<Removal>& removals) {
    const fs::path folder = store / folderName;
    if (fileStatus(folder).kind == Kind::missing) return;
    std::vector<FolderEntry> entries;
    std::string error;
    if (!listFolder(folder, entries, &error)) {
        removals.push_back({folderName, "", 0, true, error});
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
        if (entry.status.kind != Kind::file || !doomed(entry.name)) continue;
        std::error_code removed;
        if (!dryRun) fs::remove(folder / entry.name, removed);
        removals.push_back({folderName, entry.name, 0, static_cast<bool>(removed),
                            removed ? removed.message() : ""});
    }
}

// Deletes (or with `dryRun` lists) the files of STORE/FOLDER named like a content but not in
// `kept`.
void pruneNamedFiles(const fs::path& store, const std::string& folderName,
                     const std::set<std::string>& kept, bool dryRun,
                     std::vector<Removal>& removals) {
    pruneFiles(
        store, folderName,
        [&](const std::string& name) { return isContentName(name) && !kept.contains(name); },
        dryRun, removals);
}

// Deletes (or with --dry-run only lists) what the store's kept releases do not need, with the
// store locked. The order keeps every state a kill leaves one that verify accepts: the patch
// lists of releases not kept first (they name patches), then the chunk indexes and the contents,
// then the patches from or to contents not kept (after their old content, so that a kept list
// never names a missing patch while the store still holds what it patches), then the
// signatures.
Pruned prune(const PruneRequest& request) {
    const fs::path& store = request.store;
    Pruned pruned;
    StoreLock lock;
    std::string error;
    if (!(request.dryRun ? lock.acquireShared(store, error) : lock.acquire(store, error))) {
        pruned.refusal = error;
        return pruned;
    }
    Kept kept;
    if (!whatToKeep(store, request.keep, kept, error)) {
        pruned.refusal = error;
        return pruned;
    }
    pruned.releases = kept.releases;
    const fs::path filesFolder = store / update::store::filesFolder;
    std::vector<FolderEntry> entries;
    if (fileStatus(filesFolder).kind != Kind::missing &&
        !listFolder(filesFolder, entries, &error)) {
        pruned.refusal = error;
        return pruned;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    pruneNamedFiles(store, update::store::patchListsFolder, kept.texts, request.dryRun,
                    pruned.removals);
    // The indexes before their contents: the reverse of the upload order.
    pruneNamedFiles(store, indexesFolder, kept.contents, request.dryRun, pruned.removals);
    for (const auto& entry : entries) {
        if (!isContentName(entry.name) || entry.status.kind != Kind::file) continue;
        if (kept.contents.contains(entry.name)) {
            ++pruned.keptCount;
            continue;
        }
        std::error_code removed;
        if (!request.dryRun) fs::remove(filesFolder / entry.name, removed);
        pruned.removals.push_back({update::store::filesFolder, entry.name, entry.status.size,
                                   static_cast<bool>(removed), removed ? removed.message() : ""});
        if (removed) continue;
        ++pruned.freedCount;
        pruned.freedBytes += entry.status.size;
    }
    pruneFiles(
        store, update::store::patchesFolder,
        [&](const std::string& name) {
            std::string from, to;
            return isPatchName(name, &from, &to) &&
                   !(kept.contents.contains(from) && kept.contents.contains(to));
        },
        request.dryRun, pruned.removals);
    pruneNamedFiles(store, signaturesFolder, kept.texts, request.dryRun, pruned.removals);
    return pruned;
}

// Why a file went, as its line says.
std::string reasonOf(const Removal& removal) {
    if (removal.folder == indexesFolder) return "the chunk index of a content not kept";
    if (removal.folder == signaturesFolder) return "the signature of a release not kept";
    if (removal.folder == update::store::patchListsFolder) {
        return "the patch list of a release not kept";
    }
    if (removal.folder == update::store::patchesFolder) return "the patch of a content not kept";
    return bytesText(removal.size);
}

}  // namespace

int pruneCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    PruneRequest request;
    if (line.values.contains("--keep") && !parseNumber(line.values["--keep"], request.keep)) {
        return usageError(info, "--keep takes a whole number from 0 to 999999999", console);
    }
    request.dryRun = line.has("--dry-run");
    const std::string storeText = line.operands[0];
    request.store = pathFromUtf8(storeText);
    auto refuse = [&](const std::string& error) {
        console.err << printable(error) << "; nothing pruned\n";
        return exitFailed;
    };
    if (request.keep < 1 && !request.dryRun && !line.has("--force")) {
        return refuse(
            "--keep 0 keeps no release record: every release but manifest.txt's "
            "loses its contents and signature (see --dry-run); add --force to prune "
            "anyway");
    }
    if (std::string problem = folderProblem(storeText); !problem.empty()) return refuse(problem);

    const Pruned pruned = prune(request);
    if (!pruned.refusal.empty()) return refuse(pruned.refusal);
    bool failed = false;
    for (const auto& removal : pruned.removals) {
        if (removal.name.empty()) {
            console.err << removal.error << "\n";
        } else if (removal.failed) {
            console.err << "cannot delete " << removal.folder << "/" << removal.name << ": "
                        << removal.error << "\n";
        } else {
            console.out << (request.dryRun ? "would delete " : "deleted ") << removal.folder << "/"
                        << removal.name << " (" << reasonOf(removal) << ")\n";
        }
        failed = failed || removal.failed;
    }
    console.out << (request.dryRun ? "would free " : "freed ")
                << countText(pruned.freedCount, "content") << ", " << bytesText(pruned.freedBytes)
                << "; kept " << countText(pruned.keptCount, "content")
                << " referenced by manifest.txt and " << countText(pruned.releases, "release")
                << "\n";
    return failed ? exitFailed : exitOk;
}

}  // namespace release
