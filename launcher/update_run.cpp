#include "launcher/update_run.h"

#include <map>
#include <set>
#include <thread>

#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/install.h"
#include "launcher/local_files.h"
#include "launcher/release_rules.h"
#include "update/plan.h"
#include "update/text.h"

namespace {

// Stands for content that is not known: no release lists this digest. A plain array: nothing
// to destroy at exit while a detached worker may still run.
constexpr char unknownContent[] = "0000000000000000000000000000000000000000000000000000000000000000";
static_assert(sizeof(unknownContent) == 65);

// A crash while writing in place could leave a cut record that still parses and names some
// other file; the record is written beside and moved over in one step. Failures are ignored:
// the next run plans against whatever the file then holds.
void writeRecord(const std::wstring& recordPath, const std::string& text) {
    const std::wstring temporary = recordPath + L".part";
    ExclusiveFile out(temporary);
    bool written = out.isOpen() && out.write(text.data(), static_cast<std::uint32_t>(text.size()));
    out.close();
    if (!written || replaceFile(temporary, recordPath) != Replaced::yes) deleteFile(temporary);
}

// Before the first download: files this run may replace or clear out of a new file's way are
// recorded as unknown content, so a run killed midway never leaves a record that vouches for a
// file's old digest. A path of the release spelled otherwise than the record's keeps the
// record's spelling until the new file is in place: the record never holds a name twice.
update::Manifest markUnknown(update::Manifest installed, const update::Manifest& release,
                             const update::Plan& plan) {
    std::set<std::string> replaced;
    for (const auto& path : plan.fetch) {
        const std::string lower = update::lowerAscii(path);
        replaced.insert(lower);
        for (auto slash = lower.find('/'); slash != std::string::npos;
             slash = lower.find('/', slash + 1)) {
            replaced.insert(lower.substr(0, slash));
        }
    }
    std::set<std::string> recorded;
    for (auto& [path, file] : installed.files) {
        const std::string lower = update::lowerAscii(path);
        if (replaced.contains(lower)) file.sha256 = unknownContent;
        recorded.insert(lower);
    }
    for (const auto& path : plan.fetch) {
        if (recorded.contains(update::lowerAscii(path))) continue;
        installed.files.emplace(path, update::File{unknownContent, release.files.at(path).size});
    }
    return installed;
}

// Files of the record that the release no longer lists, by lowered path: the plan's `remove`
// list, shrinking as they are deleted.
class Removals {
  public:
    Removals(const update::Plan& plan, const update::Manifest& release) {
        for (const auto& path : plan.remove) pending.emplace(update::lowerAscii(path), path);
        for (const auto& entry : release.files) listed.insert(update::lowerAscii(entry.first));
    }

    // Deletes the file with a download a killed run left beside it, and forgets it in `installed`.
    void remove(const std::string& path, update::Manifest& installed) {
        const std::wstring local = localPath(path);
        deleteFile(local);
        // A download that a killed run left behind would otherwise stay for ever.
        if (!listed.contains(update::lowerAscii(path + ".part"))) deleteFile(local + L".part");
        installed.files.erase(path);
        pending.erase(update::lowerAscii(path));
    }

    // Before `path` is installed: clears what the release no longer lists and stands where the
    // new file or one of its folders must go. Anything else in the way stays (a player's own
    // file), and the install then fails with its own text.
    void clearTheWay(const std::string& path, update::Manifest& installed) {
        const std::string lower = update::lowerAscii(path);
        // A file where one of the new file's folders must go.
        for (auto slash = lower.find('/'); slash != std::string::npos;
             slash = lower.find('/', slash + 1)) {
            auto file = pending.find(lower.substr(0, slash));
            if (file != pending.end()) remove(std::string(file->second), installed);
        }
        // A folder where the new file must go: emptied of the files it no longer holds, then
        // removed with the folders below it that are left empty.
        const std::wstring target = localPath(path);
        if (!isDirectory(target)) return;
        const std::string below = lower + "/";
        for (auto it = pending.lower_bound(below);
             it != pending.end() && it->first.starts_with(below);) {
            const std::string removed = (it++)->second;
            remove(removed, installed);
        }
        removeEmptyFolders(target);
    }

    // After `path` is installed: the record's other spelling of the same name gives way. On a
    // file system that ignores case it is the file just installed, elsewhere an old file the
    // release no longer lists.
    void afterInstall(const std::string& path, update::Manifest& installed) {
        auto old = pending.find(update::lowerAscii(path));
        if (old == pending.end()) return;
        const std::string spelling = old->second;
        FileIdentity was, is;
        if (fileIdentity(localPath(spelling), was) && fileIdentity(localPath(path), is) &&
            was == is) {
            installed.files.erase(spelling);
            pending.erase(old);
        } else {
            remove(spelling, installed);
        }
    }

  private:
    std::map<std::string, std::string> pending;  // lowered path -> path as recorded
    std::set<std::string> listed;                // the release's paths, lowered
};

std::wstring number(std::uint64_t value) { return widen(std::to_string(value)); }

// The launcher's way: each file downloaded, verified and moved before the next one starts.
class OneAfterAnother : public Fetcher {
  public:
    OneAfterAnother(const std::string& baseUrl, const std::vector<FetchItem>& items)
        : baseUrl(baseUrl), items(items) {}
    bool install(std::size_t i, std::string& error) override {
        return ::install(baseUrl, items[i].path, items[i].file, error);
    }

  private:
    const std::string& baseUrl;
    const std::vector<FetchItem>& items;
};

}  // namespace

Outcome updateFolder(const std::string& baseUrl, const RunOptions& options,
                     const Frontend& frontend) {
    const std::wstring recordPath = folder + widen("launcher-manifest.txt");
    std::string recordText = readFile(recordPath);  // what the record holds now
    update::Manifest installed;
    if (!update::parse(recordText, installed)) installed = update::Manifest{};

    frontend.status(L"Checking for updates...");

    std::string body;
    std::string error;
    const std::string manifestUrl = baseUrl + "manifest.txt";
    bool fetched = httpGet(
        manifestUrl,
        [&](const char* bytes, std::uint64_t count) {
            body.append(bytes, count);
            return body.size() < manifestLimit;
        },
        error);
    // The received bytes are judged before anything reads them.
    if (fetched && !options.keys.empty()) {
        fetched = checkSignature(baseUrl, body, options.keys, error);
    }
    const bool gameInstalled = exists(folder + widen("mirask.exe"));

    update::Manifest release;
    // Up to date, the server's text is the record's: read once.
    const bool parsed = fetched && (body == recordText && !installed.files.empty()
                                        ? (release = installed, true)
                                        : update::parse(body, release));
    if (fetched && (!parsed || !refusedPaths(release).empty())) {
        fetched = false;
        error = "the update server sent a manifest this launcher cannot read";
    }
    // A genuine but older release would bring back what a later one mended.
    if (fetched && !options.keys.empty() && release.version < installed.version) {
        fetched = false;
        error = "the update server offers version " + std::to_string(release.version) +
                ", older than the installed version " + std::to_string(installed.version);
    }
    if (!fetched) {
        frontend.status(widen(error) + (gameInstalled
                                            ? L"\nStarting the installed version."
                                            : L"\nNothing installed yet: try again later."));
        if (gameInstalled) std::this_thread::sleep_for(options.fallbackWait);
        Outcome outcome = gameInstalled ? Outcome::checkFailedGameInstalled
                                        : Outcome::checkFailedNothingInstalled;
        frontend.finished(outcome);
        return outcome;
    }

    const update::Plan plan = update::plan(installed, release, present);
    if (!plan.fetch.empty()) {
        recordText = update::write(markUnknown(installed, release, plan));
        writeRecord(recordPath, recordText);
    }

    std::vector<FetchItem> items;
    items.reserve(plan.fetch.size());
    for (const auto& path : plan.fetch) items.push_back({path, release.files.at(path)});
    std::unique_ptr<Fetcher> fetcher = options.makeFetcher
                                           ? options.makeFetcher(baseUrl, items)
                                           : std::make_unique<OneAfterAnother>(baseUrl, items);

    Removals removals(plan, release);
    bool succeeded = true;
    const std::uint64_t n = items.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::string& path = items[i].path;
        frontend.status(L"Downloading version " + widen(std::to_string(release.version)) + L": " +
                        number(i + 1) + L"/" + number(n) + L"\n" + widen(path));
        removals.clearTheWay(path, installed);
        if (!fetcher->install(i, error)) {
            succeeded = false;
            break;
        }
        removals.afterInstall(path, installed);
        installed.files[path] = items[i].file;
    }
    fetcher->finish();

    if (succeeded) {
        for (const auto& path : plan.remove) {
            if (installed.files.contains(path)) removals.remove(path, installed);
        }
        installed.version = release.version;
    }

    if (const std::string text = update::write(installed);
        options.rewriteSameRecord || text != recordText) {
        writeRecord(recordPath, text);
    }

    const Outcome outcome = succeeded ? Outcome::succeeded : Outcome::updateFailed;
    frontend.status(succeeded
                        ? L"Version " + widen(std::to_string(release.version)) + L": starting..."
                        : L"Update failed: " + widen(error));
    frontend.finished(outcome);
    return outcome;
}
