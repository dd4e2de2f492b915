#include <algorithm>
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
    "deleted; release records are kept. Signatures in signatures/ of releases it does not keep\n"
    "are deleted too, and so are the chunk indexes in indexes/ of the contents it deletes. The\n"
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
    "              contents and signature) is never deleted\n"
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

// Deletes (or with `dryRun` lists) every file of STORE/FOLDER named like a content but not in
// `kept`, printing a line for each that ends with `why`. False when one could not be deleted
// (the error is on `err`).
bool pruneNamedFiles(const fs::path& store, const std::string& folderName,
                     const std::set<std::string>& kept, const std::string& why, bool dryRun,
                     std::ostream& out, std::ostream& err) {
    const fs::path folder = store / folderName;
    if (fileStatus(folder).kind == Kind::missing) return true;
    std::vector<FolderEntry> entries;
    std::string error;
    if (!listFolder(folder, entries, &error)) {
        err << error << "\n";
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    bool ok = true;
    for (const auto& entry : entries) {
        if (!isContentName(entry.name) || entry.status.kind != Kind::file ||
            kept.contains(entry.name)) {
            continue;
        }
        std::error_code removed;
        if (!dryRun) fs::remove(folder / entry.name, removed);
        if (removed) {
            err << "cannot delete " << folderName << "/" << entry.name << ": "
                << removed.message() << "\n";
            ok = false;
            continue;
        }
        out << (dryRun ? "would delete " : "deleted ") << folderName << "/" << entry.name << " ("
            << why << ")\n";
    }
    return ok;
}

// The signatures in STORE/signatures of releases not kept: those that sign none of the texts of
// `keptManifests`.
bool pruneSignatures(const fs::path& store, const std::vector<fs::path>& keptManifests, bool dryRun,
                     std::ostream& out, std::ostream& err) {
    if (fileStatus(store / signaturesFolder).kind == Kind::missing) return true;
    std::set<std::string> kept;
    for (const auto& path : keptManifests) {
        std::string text, error;
        if (!readText(path, update::manifestLimit, text, error)) {
            err << "cannot read " << utf8(path) << " to keep its signature: " << error << "\n";
            return false;
        }
        kept.insert(sha256Hex(text));
    }
    return pruneNamedFiles(store, signaturesFolder, kept, "the signature of a release not kept",
                           dryRun, out, err);
}

}  // namespace

int pruneCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    std::uint32_t keep = 3;
    if (line.values.contains("--keep") && !parseNumber(line.values["--keep"], keep)) {
        return usageError(info, "--keep takes a whole number from 0 to 999999999", console);
    }
    const bool dryRun = line.has("--dry-run");
    const std::string storeText = line.operands[0];
    const fs::path store = pathFromUtf8(storeText);
    auto refuse = [&](const std::string& error) {
        console.err << printable(error) << "; nothing pruned\n";
        return exitFailed;
    };
    if (keep < 1 && !dryRun && !line.has("--force")) {
        return refuse("--keep 0 keeps no release record: every release but manifest.txt's "
                      "loses its contents and signature (see --dry-run); add --force to prune "
                      "anyway");
    }
    if (std::string problem = folderProblem(storeText); !problem.empty()) return refuse(problem);

    StoreLock lock;
    std::string error;
    if (!(dryRun ? lock.acquireShared(store, error) : lock.acquire(store, error))) {
        return refuse(error);
    }

    std::set<std::string> referenced;
    update::Manifest manifest;
    std::string text;
    if (!readManifest(store / manifestName, manifest, text, error)) return refuse(error);
    for (const auto& entry : manifest.files) referenced.insert(entry.second.sha256);
    // A manifest.txt cut at a line end still parses and ends well; only its record shows it.
    const std::string recordName = std::to_string(manifest.version) + ".txt";
    const fs::path recordPath = store / "releases" / recordName;
    std::string recorded;
    if (fileStatus(recordPath).kind == Kind::missing) {
        return refuse(utf8(recordPath) + ", the record of manifest.txt's version, is missing: " +
                      "a manifest.txt cut short cannot be told from a whole one");
    }
    if (!readText(recordPath, update::manifestLimit, recorded, error)) return refuse(error);
    if (recorded != text) {
        return refuse(utf8(store / manifestName) + " differs from " + utf8(recordPath) +
                      ", which publish wrote with it: one of them was cut or changed");
    }

    std::vector<std::pair<std::uint32_t, std::string>> records;
    if (!releaseRecords(store / "releases", records, error)) return refuse(error);
    if (records.size() > keep) records.resize(keep);
    for (const auto& record : records) {
        update::Manifest release;
        std::string releaseText;
        if (!readManifest(store / "releases" / pathFromUtf8(record.second), release, releaseText,
                          error)) {
            return refuse(error);
        }
        for (const auto& entry : release.files) referenced.insert(entry.second.sha256);
    }

    std::vector<fs::path> keptManifests{store / manifestName};
    for (const auto& record : records) {
        keptManifests.push_back(store / "releases" / pathFromUtf8(record.second));
    }
    const fs::path filesFolder = store / "files";
    std::vector<FolderEntry> entries;
    if (fileStatus(filesFolder).kind != Kind::missing && !listFolder(filesFolder, entries, &error)) {
        return refuse(error);
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    std::uint64_t freedCount = 0, freedBytes = 0, kept = 0;
    // The indexes before their contents: the reverse of the upload order.
    bool failed = !pruneNamedFiles(store, indexesFolder, referenced,
                                   "the chunk index of a content not kept", dryRun, console.out,
                                   console.err);
    for (const auto& entry : entries) {
        if (!isContentName(entry.name) || entry.status.kind != Kind::file) continue;
        if (referenced.contains(entry.name)) {
            ++kept;
            continue;
        }
        std::error_code removed;
        if (!dryRun) fs::remove(filesFolder / entry.name, removed);
        if (removed) {
            console.err << "cannot delete files/" << entry.name << ": " << removed.message()
                        << "\n";
            failed = true;
            continue;
        }
        console.out << (dryRun ? "would delete" : "deleted") << " files/" << entry.name << " ("
                    << bytesText(entry.status.size) << ")\n";
        ++freedCount;
        freedBytes += entry.status.size;
    }
    const bool signaturesPruned =
        pruneSignatures(store, keptManifests, dryRun, console.out, console.err);
    console.out << (dryRun ? "would free " : "freed ") << countText(freedCount, "content") << ", "
                << bytesText(freedBytes) << "; kept " << countText(kept, "content")
                << " referenced by manifest.txt and " << countText(records.size(), "release")
                << "\n";
    return failed || !signaturesPruned ? exitFailed : exitOk;
}

}  // namespace release
