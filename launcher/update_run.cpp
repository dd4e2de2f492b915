#include "launcher/update_run.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/install.h"
#include "launcher/local_files.h"
#include "launcher/release_rules.h"
#include "update/plan.h"
#include "update/store_names.h"
#include "update/text.h"

namespace {

// Stands for content that is not known: no release lists this digest. A plain array: nothing
// to destroy at exit while a detached worker may still run.
constexpr char unknownContent[] =
    "0000000000000000000000000000000000000000000000000000000000000000";
static_assert(sizeof(unknownContent) == 65);

// Before the first download: files this run may replace or clear out of a new file's way are
// recorded as unknown content, so a run killed midway never leaves a record that vouches for a
// file's old digest. Every path the run may write is recorded, so whatever a killed run leaves
// is the next run's to clear. A path of the release spelled otherwise than the record's keeps the
// record's spelling until the new file is in place: the record never holds a name twice.
// Recorded files named like the temporary file of a download, which that download overwrites,
// are marked in `installed` too: whatever the run's outcome, they no longer hold what the record
// says.
update::Manifest markUnknown(update::Manifest& installed, const update::Manifest& release,
                             const update::Plan& plan) {
    std::set<std::string> replaced, temporaries;
    for (const auto& path : plan.fetch) {
        const std::string lower = update::lowerAscii(path);
        replaced.insert(lower);
        temporaries.insert(lower + ".part");
        update::forEachFolder(lower, '/', [&](std::string folder) { replaced.insert(folder); });
    }
    for (auto& [path, file] : installed.files) {
        if (temporaries.contains(update::lowerAscii(path))) file.sha256 = unknownContent;
    }
    update::Manifest marked = installed;
    std::set<std::string> recorded;
    for (auto& [path, file] : marked.files) {
        const std::string lower = update::lowerAscii(path);
        if (replaced.contains(lower)) file.sha256 = unknownContent;
        recorded.insert(lower);
    }
    for (const auto& path : plan.fetch) {
        if (recorded.contains(update::lowerAscii(path))) continue;
        marked.files.emplace(path, update::File{unknownContent, release.files.at(path).size});
    }
    return marked;
}

// True when the entry name `name` is `component` ignoring the case of A-Z.
bool equalIgnoringCase(const std::wstring& name, const std::string& component) {
    auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (name.size() != component.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(static_cast<unsigned>(name[i])) !=
            lower(static_cast<unsigned char>(component[i]))) {
            return false;
        }
    }
    return true;
}

// The local folder of the manifest path `folderPath` ("" for the install folder itself).
std::wstring folderOf(const std::string& folderPath) {
    if (!folderPath.empty()) return localPath(folderPath);
    return folder.empty() ? std::wstring(L".") : folder.substr(0, folder.size() - 1);
}

// Files of the record that the release no longer lists, by lowered path: the plan's `remove`
// list, shrinking as they are deleted.
class Removals {
  public:
    Removals(const update::Plan& plan, const update::Manifest& installed,
             const update::Manifest& release) {
        for (const auto& path : plan.remove) {
            const std::string lower = update::lowerAscii(path);
            pending.emplace(lower, path);
            if (installed.files.at(path).sha256 == unknownContent) unknown.insert(lower);
            update::forEachFolder(path, '/', [&](const std::string& folder) {
                folderSpellings[update::lowerAscii(folder)].insert(folder);
            });
        }
        for (const auto& entry : release.files) {
            listed.emplace(update::lowerAscii(entry.first), entry.first);
        }
    }

    // Deletes the file with a download a killed run left beside it, and forgets it in `installed`.
    // A file of unknown content may be what a killed run left: then every other spelling of it
    // that the release does not list goes too.
    void remove(const std::string& path, update::Manifest& installed) {
        const std::wstring local = localPath(path);
        deleteFile(local);
        // A download that a killed run left behind would otherwise stay for ever.
        if (!listed.contains(update::lowerAscii(path + ".part"))) deleteFile(local + L".part");
        const std::string lower = update::lowerAscii(path);
        if (unknown.contains(lower)) {
            for (const std::string& name : {path, path + ".part"}) {
                for (const auto& spelled : spellingsOnDisk(name)) {
                    if (!isReleaseFile(spelled)) deleteFile(localPath(spelled));
                }
            }
        }
        installed.files.erase(path);
        pending.erase(lower);
    }

    // Before `path` is installed: clears what the release no longer lists and stands where the
    // new file, its temporary file or one of its folders must go. Anything else in the way stays
    // (a player's own file), and the install then fails with its own text.
    void clearTheWay(const std::string& path, update::Manifest& installed) {
        const std::string lower = update::lowerAscii(path);
        // A file where one of the new file's folders must go, or the download of such a file
        // that a killed run left there.
        update::forEachFolder(lower, '/', [&](const std::string& folderPath) {
            if (auto file = pending.find(folderPath); file != pending.end()) {
                remove(std::string(file->second), installed);
            }
            if (folderPath.ends_with(".part") &&
                pending.contains(folderPath.substr(0, folderPath.size() - 5))) {
                deleteFile(localPath(path.substr(0, folderPath.size())));
            }
        });
        // A folder where the new file or its download must go: emptied of the files it no
        // longer holds, then removed with the folders below it that are left empty.
        for (const std::string& target : {path, path + ".part"}) {
            const std::wstring local = localPath(target);
            if (!isDirectory(local)) continue;
            const std::string below = update::lowerAscii(target) + "/";
            for (auto it = pending.lower_bound(below);
                 it != pending.end() && it->first.starts_with(below);) {
                const std::string removed = (it++)->second;
                remove(removed, installed);
            }
            removeEmptyFolders(local);
        }
    }

    // After `path` is installed: the record's other spelling of the same name gives way. On a
    // file system that ignores case it is the file just installed, which then takes the
    // release's spelling, as do folders the record spelled otherwise; elsewhere the other
    // spelling is an old file the release no longer lists.
    void afterInstall(const std::string& path, update::Manifest& installed) {
        bool respellFile = false;
        if (auto old = pending.find(update::lowerAscii(path)); old != pending.end()) {
            const std::string spelling = old->second;
            FileIdentity was, is;
            if (fileIdentity(localPath(spelling), was) && fileIdentity(localPath(path), is) &&
                was == is) {
                installed.files.erase(spelling);
                pending.erase(old);
                respellFile = true;
            } else {
                remove(spelling, installed);
            }
        }
        bool respellFolders = false;
        update::forEachFolder(path, '/', [&](const std::string& folderPath) {
            auto spellings = folderSpellings.find(update::lowerAscii(folderPath));
            respellFolders =
                respellFolders ||
                (spellings != folderSpellings.end() &&
                 (spellings->second.size() > 1 || !spellings->second.contains(folderPath)));
        });
        if (respellFile || respellFolders) matchSpelling(path, respellFile);
    }

  private:
    // True when `spelled`, a path found on disk, is a file of the release: its own spelling, or
    // on a file system that ignores case the same file under another one.
    bool isReleaseFile(const std::string& spelled) const {
        auto entry = listed.find(update::lowerAscii(spelled));
        if (entry == listed.end()) return false;
        if (entry->second == spelled) return true;
        FileIdentity found, released;
        return fileIdentity(localPath(spelled), found) &&
               fileIdentity(localPath(entry->second), released) && found == released;
    }

    // Every entry below the install folder whose path equals `path` ignoring case, spelled as
    // on disk: on a file system that tells case apart, a run killed during a rename by case
    // leaves two. Each folder is listed once per run; entries the run made since are the
    // release's files and downloads, which are never looked for here.
    std::vector<std::string> spellingsOnDisk(const std::string& path) {
        std::vector<std::string> found{""};
        std::size_t start = 0;
        while (!found.empty() && start <= path.size()) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string component = path.substr(start, end - start);
            std::vector<std::string> next;
            for (const auto& prefix : found) {
                const std::wstring local = folderOf(prefix);
                auto listing = listings.find(local);
                if (listing == listings.end()) {
                    listing = listings.emplace(local, folderEntries(local)).first;
                }
                for (const auto& name : listing->second) {
                    if (!equalIgnoringCase(name, component)) continue;
                    const std::string spelled(name.begin(), name.end());  // ASCII, as it matched
                    next.push_back(prefix.empty() ? spelled : prefix + "/" + spelled);
                }
            }
            found = std::move(next);
            start = end + 1;
        }
        return found;
    }

    // Renames each component of the installed `path` that a file system ignoring case keeps
    // under an older spelling; each folder is looked at once per run. A file moves through its
    // temporary name, since some file systems take a rename by case alone for no change; it goes
    // back to its old name when the second move fails, and a killed run leaves it at the
    // temporary name under a record that still has it as unknown content.
    void matchSpelling(const std::string& path, bool fileToo) {
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const bool file = end == path.size();
            const std::string parentPath = start == 0 ? "" : path.substr(0, start - 1);
            const std::string component = path.substr(start, end - start);
            const std::string spelled = path.substr(0, end);
            start = end + 1;
            if (file ? !fileToo : !matched.insert(update::lowerAscii(spelled)).second) continue;
            const std::wstring parent = folderOf(parentPath);
            std::wstring stored;
            for (const auto& name : folderEntries(parent)) {
                if (name == widen(component)) {
                    stored.clear();
                    break;
                }
                if (equalIgnoringCase(name, component)) stored = name;
            }
            if (stored.empty()) continue;
            const std::wstring now = parent + pathSeparator + stored;
            const std::wstring wanted = localPath(spelled);
            if (!file) {
                renameFolder(now, wanted);
            } else if (moveFile(now, wanted + L".part") == Replaced::yes &&
                       moveFile(wanted + L".part", wanted) != Replaced::yes) {
                moveFile(wanted + L".part", now);
            }
        }
    }

    std::map<std::string, std::string> pending;  // lowered path -> path as recorded
    std::set<std::string> unknown;               // lowered pending paths of unknown content
    std::map<std::string, std::string> listed;   // the release's paths: lowered -> as listed
    // The folders of pending paths, lowered -> as recorded.
    std::map<std::string, std::set<std::string>> folderSpellings;
    std::map<std::wstring, std::vector<std::wstring>> listings;  // local folder -> its entries
    std::set<std::string> matched;  // folders whose spelling was seen to, lowered
};

}  // namespace

// A crash while writing in place could leave a cut record that still parses and names some
// other file. A leftover at the temporary name (a read-only file, an empty folder) is cleared
// first.
bool writeLauncherFile(const std::wstring& path, const std::string& text) {
    const std::wstring temporary = path + L".part";
    deleteFile(temporary);
    if (isDirectory(temporary)) removeEmptyFolders(temporary);
    ExclusiveFile out(temporary);
    bool written = out.isOpen() && out.write(text.data(), text.size());
    out.close();
    if (written && replaceFile(temporary, path) == Replaced::yes) return true;
    deleteFile(temporary);
    return false;
}

namespace {

std::wstring number(std::uint64_t value) { return widen(std::to_string(value)); }

// The launcher's way: each file downloaded, verified and moved before the next one starts.
class OneAfterAnother : public Fetcher {
  public:
    OneAfterAnother(const std::string& baseUrl, const std::vector<FetchItem>& items)
        : baseUrl(baseUrl), items(items) {}
    Failure install(std::size_t i, std::string& error) override {
        return ::install(baseUrl, items[i].path, items[i].file, error);
    }

  private:
    const std::string& baseUrl;
    const std::vector<FetchItem>& items;
};

}  // namespace

std::unique_ptr<Fetcher> oneAfterAnother(const std::string& baseUrl,
                                         const std::vector<FetchItem>& items,
                                         const std::vector<std::string>&) {
    return std::make_unique<OneAfterAnother>(baseUrl, items);
}

Outcome updateFolder(const std::string& baseUrl, const RunOptions& options,
                     const Frontend& frontend, RunResult* result) {
    const std::string recordName = "launcher-manifest.txt";
    const std::wstring recordPath = folder + widen(recordName);
    std::string recordText = readFile(recordPath);  // what the record holds now
    update::Manifest installed;
    if (!update::parse(recordText, installed)) installed = update::Manifest{};

    frontend.status(L"Checking for updates...");

    std::string body;
    std::string error;
    bool fetched = options.check ? options.check->fetch(baseUrl, body, error)
                                 : httpGet(
                                       baseUrl + update::store::manifestName,
                                       [&](const char* bytes, std::uint64_t count) {
                                           body.append(bytes, count);
                                           return body.size() < update::manifestLimit;
                                       },
                                       error);
    const bool gameInstalled = exists(folder + widen("mirask.exe"));

    update::Manifest release;
    // Up to date, the server's text is the record's: read once.
    const bool parsed =
        fetched && (body == recordText && !installed.files.empty() ? (release = installed, true)
                                                                   : update::parse(body, release));
    if (fetched && (!parsed || !refusedPaths(release).empty())) {
        fetched = false;
        error = "the update server sent a manifest this launcher cannot read";
    }
    if (fetched && options.check) fetched = options.check->accepted(error);
    // What stops the run, if anything does, and the file it concerns; `error` is its cause.
    Failure failure = Failure::none;
    std::string failedPath;
    // The front end's last call.
    auto finish = [&](Outcome outcome) {
        if (result) {
            result->outcome = outcome;
            result->failure = failure;
            result->path = failedPath;
            if (failure != Failure::none) result->cause = error;
        }
        frontend.finished(outcome);
        return outcome;
    };
    // Ends the run as a failed check: the reason, then the installed game if there is one.
    auto checkFailed = [&] {
        frontend.status(widen(error) + (gameInstalled
                                            ? L"\nStarting the installed version."
                                            : L"\nNothing installed yet: try again later."));
        if (gameInstalled) std::this_thread::sleep_for(options.fallbackWait);
        return finish(gameInstalled ? Outcome::checkFailedGameInstalled
                                    : Outcome::checkFailedNothingInstalled);
    };
    if (!fetched) {
        failure = Failure::checkFailed;
        return checkFailed();
    }

    const update::Plan plan = update::plan(installed, release, present);
    std::vector<FetchItem> items;
    items.reserve(plan.fetch.size());
    for (const auto& path : plan.fetch) items.push_back({path, release.files.at(path)});
    auto updateFailed = [&] {
        frontend.status(L"Update failed: " + widen(error));
        return finish(Outcome::updateFailed);
    };
    if (options.beforeChanges && !items.empty() && !options.beforeChanges(items, body, error)) {
        failure = Failure::refused;
        return updateFailed();
    }
    // No file changes unless the record can first be marked: otherwise a replaced file would
    // stand under a record vouching for the old content.
    update::Manifest marked;
    if (!plan.fetch.empty()) {
        marked = markUnknown(installed, release, plan);
        recordText = update::write(marked);
        if (!writeLauncherFile(recordPath, recordText)) {
            error = "cannot replace " + recordName;
            failure = Failure::recordUnwritable;
            failedPath = recordName;
            return checkFailed();
        }
    }

    std::unique_ptr<Fetcher> fetcher = options.makeFetcher(baseUrl, items, plan.remove);
    if (frontend.progress) fetcher->reportProgress(frontend.progress);

    Removals removals(plan, installed, release);
    const std::uint64_t n = items.size();
    auto lastRecorded = std::chrono::steady_clock::now();
    std::size_t recordedUpTo = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::string& path = items[i].path;
        frontend.status(L"Downloading version " + widen(std::to_string(release.version)) + L": " +
                        number(i + 1) + L"/" + number(n) + L"\n" + widen(path));
        fetcher->prepare(i);
        removals.clearTheWay(path, installed);
        failure = fetcher->install(i, error);
        if (failure != Failure::none) {
            failedPath = path;
            break;
        }
        removals.afterInstall(path, installed);
        installed.files[path] = items[i].file;
        if (options.recordProgressEvery != std::chrono::milliseconds::max() &&
            std::chrono::steady_clock::now() - lastRecorded >= options.recordProgressEvery) {
            // The marked record, vouching for the files whose moves are on disk.
            const std::size_t settled = fetcher->settle();
            for (; recordedUpTo < settled; ++recordedUpTo) {
                const FetchItem& done = items[recordedUpTo];
                if (auto entry = marked.files.find(done.path); entry != marked.files.end()) {
                    entry->second = done.file;
                }
            }
            writeLauncherFile(recordPath, update::write(marked));
            lastRecorded = std::chrono::steady_clock::now();
        }
    }
    fetcher->finish();

    const bool succeeded = failure == Failure::none;
    if (succeeded) {
        for (const auto& path : plan.remove) {
            if (installed.files.contains(path)) removals.remove(path, installed);
        }
        installed.version = release.version;
    }

    if (const std::string text = update::write(installed);
        options.rewriteSameRecord || text != recordText) {
        writeLauncherFile(recordPath, text);
    }

    if (!succeeded) return updateFailed();
    frontend.status(L"Version " + widen(std::to_string(release.version)) + L": starting...");
    return finish(Outcome::succeeded);
}
