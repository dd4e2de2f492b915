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
void writeRecord(const std::wstring& recordPath, const update::Manifest& installed) {
    const std::wstring temporary = recordPath + L".part";
    const std::string text = update::write(installed);
    ExclusiveFile out(temporary);
    bool written = out.isOpen() && out.write(text.data(), static_cast<std::uint32_t>(text.size()));
    out.close();
    if (!written || replaceFile(temporary, recordPath) != Replaced::yes) deleteFile(temporary);
}

// Before the first download: files this run may replace are recorded as unknown content, so a
// run killed midway never leaves a record that vouches for a file's old digest.
update::Manifest markUnknown(update::Manifest installed, const update::Manifest& release,
                             const update::Plan& plan) {
    std::set<std::string> fetching;
    for (const auto& path : plan.fetch) fetching.insert(update::lowerAscii(path));
    for (auto& [path, file] : installed.files) {
        if (fetching.contains(update::lowerAscii(path))) file.sha256 = unknownContent;
    }
    for (const auto& path : plan.fetch) {
        installed.files.try_emplace(path,
                                    update::File{unknownContent, release.files.at(path).size});
    }
    return installed;
}

std::wstring number(std::uint64_t value) { return widen(std::to_string(value)); }

}  // namespace

Outcome updateFolder(const std::string& baseUrl, std::chrono::milliseconds fallbackWait,
                     const Frontend& frontend) {
    const std::wstring recordPath = folder + widen("launcher-manifest.txt");
    update::Manifest installed;
    if (!update::parse(readFile(recordPath), installed)) installed = update::Manifest{};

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
    const bool gameInstalled = exists(folder + widen("mirask.exe"));

    update::Manifest release;
    if (fetched && (!update::parse(body, release) || !refusedPaths(release).empty())) {
        fetched = false;
        error = "the update server sent a manifest this launcher cannot read";
    }
    if (!fetched) {
        frontend.status(widen(error) + (gameInstalled
                                            ? L"\nStarting the installed version."
                                            : L"\nNothing installed yet: try again later."));
        if (gameInstalled) std::this_thread::sleep_for(fallbackWait);
        Outcome outcome = gameInstalled ? Outcome::checkFailedGameInstalled
                                        : Outcome::checkFailedNothingInstalled;
        frontend.finished(outcome);
        return outcome;
    }

    const update::Plan plan = update::plan(installed, release, present);
    if (!plan.fetch.empty()) writeRecord(recordPath, markUnknown(installed, release, plan));

    // Files this run put in place, by lowered path, to recognise a rename by letter case alone.
    std::map<std::string, std::string> installedNow;
    bool succeeded = true;
    const std::uint64_t n = plan.fetch.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::string& path = plan.fetch[i];
        frontend.status(L"Downloading version " + widen(std::to_string(release.version)) + L": " +
                        number(i + 1) + L"/" + number(n) + L"\n" + widen(path));
        const update::File& entry = release.files.at(path);
        if (!install(baseUrl, path, entry, error)) {
            succeeded = false;
            break;
        }
        installed.files[path] = entry;
        installedNow[update::lowerAscii(path)] = path;
    }

    if (succeeded) {
        std::set<std::string> listed;
        for (const auto& entry : release.files) listed.insert(update::lowerAscii(entry.first));
        for (const auto& path : plan.remove) {
            const std::wstring local = localPath(path);
            // On a file system that ignores case, the old spelling of a renamed file is the file
            // just installed: keep it when both names lead to the same file.
            auto renamed = installedNow.find(update::lowerAscii(path));
            FileIdentity old, fresh;
            bool sameFile = renamed != installedNow.end() && fileIdentity(local, old) &&
                            fileIdentity(localPath(renamed->second), fresh) && old == fresh;
            if (!sameFile) deleteFile(local);
            // A download that a killed run left behind would otherwise stay for ever.
            if (!listed.contains(update::lowerAscii(path + ".part"))) deleteFile(local + L".part");
            installed.files.erase(path);
        }
        installed.version = release.version;
    }

    writeRecord(recordPath, installed);

    const Outcome outcome = succeeded ? Outcome::succeeded : Outcome::updateFailed;
    frontend.status(succeeded
                        ? L"Version " + widen(std::to_string(release.version)) + L": starting..."
                        : L"Update failed: " + widen(error));
    frontend.finished(outcome);
    return outcome;
}
