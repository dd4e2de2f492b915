#include <mutex>

#include "launcher/local_files.h"
#include "launcher/update_run.h"
#include "release/arguments.h"
#include "release/parallel.h"
#include "release/platform.h"
#include "release/signing.h"
#include "release/store.h"

namespace release {
namespace {

namespace fs = std::filesystem;

const CommandInfo info{
    "sync",
    "BASE_URL DIR [--verify]",
    "Brings DIR up to the release at BASE_URL with the launcher's own update run, without its\n"
    "window: for dedicated servers and release smoke tests.",
    "Each status text the window would show is printed as it comes; DIR keeps the launcher's\n"
    "record of what it holds, launcher-manifest.txt. No game is started and nothing waits.\n"
    "\n"
    "options:\n"
    "  --verify  first re-hash every file the record lists and download again each one whose\n"
    "            content differs (or is missing), even when its size is right\n"
    "  --key PUBLIC\n"
    "            accept only a release signed with this public key (repeatable), as a\n"
    "            launcher built with MIRASK_RELEASE_KEYS does: a missing, wrong or expired\n"
    "            signature, or a version below the installed one, fails the check\n"
    "\n"
    "exit: 0 DIR holds the server's release, 1 the update failed, 3 the update check failed\n"
    "      (the installed files are kept), 2 usage\n",
    {"--verify"},
    {"--key"},
    2,
    2};

const char* recordName = "launcher-manifest.txt";

std::string narrow(const std::wstring& wide) {
    std::string text(wide.size(), '?');
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] < 128) text[i] = static_cast<char>(wide[i]);
    }
    return text;
}

// Marks every recorded file whose bytes no longer match as unknown content, which the update
// plan then downloads again. False only when the corrected record cannot be written.
bool verifyRecord(const fs::path& dir, Console& console, std::string& error) {
    const fs::path recordPath = dir / recordName;
    std::string text, ignored;
    update::Manifest record;
    if (fileStatus(recordPath).kind == Kind::missing ||
        !readText(recordPath, manifestLimit, text, ignored) || !update::parse(text, record)) {
        console.out << "verify: no valid " << recordName
                    << " in the folder: the update downloads every file\n";
        return true;
    }
    std::vector<update::File*> entries;
    std::vector<std::string> paths;
    std::uint64_t total = 0;
    for (auto& [path, file] : record.files) {
        entries.push_back(&file);
        paths.push_back(path);
        total += file.size;
    }
    std::vector<std::string> found(entries.size());
    Progress progress;
    ProgressLine line(console, "verifying", entries.size(), total);
    if (!entries.empty()) {
        parallelFor(
            entries.size(), workerCount(),
            [&](std::size_t i) {
                std::string sha256, failure;
                std::uint64_t size = 0;
                const fs::path local = dir / pathFromUtf8(paths[i]);
                if (fileStatus(local).kind == Kind::file &&
                    hashFile(local, sha256, size, failure, &progress.bytes) &&
                    size == entries[i]->size && sha256 == entries[i]->sha256) {
                    found[i] = "intact";
                } else {
                    found[i] = fileStatus(local).kind == Kind::missing ? "missing" : "damaged";
                }
                ++progress.files;
            },
            [&] { line.show(progress); });
    }
    line.finish();
    std::size_t bad = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (found[i] == "intact") continue;
        console.out << "verify: " << found[i] << ": " << paths[i] << "\n";
        entries[i]->sha256 = std::string(64, '0');  // unknown content
        ++bad;
    }
    console.out << "verify: " << countText(entries.size(), "file") << " checked, " << bad
                << " to download again\n";
    if (bad == 0) return true;
    // The launcher's own temporary name for its record.
    return writeText(recordPath, dir / (std::string(recordName) + ".part"), update::write(record),
                     error);
}

}  // namespace

int syncCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    ReleaseKeys keys;
    if (std::string usage;
        line.all.contains("--key") && !parsePublicKeys(line.all["--key"], keys, usage)) {
        return usageError(info, usage, console);
    }
    const std::string baseUrl = withSlash(line.operands[0]);
    const fs::path dir = pathFromUtf8(line.operands[1]);
    const Kind kind = fileStatus(dir).kind;
    if (kind != Kind::folder) {
        std::error_code error;
        if (kind != Kind::missing || !fs::create_directories(dir, error)) {
            return usageError(info, line.operands[1] + " is not a folder and cannot be made one",
                              console);
        }
    }
    if (line.has("--verify")) {
        std::string error;
        if (!verifyRecord(dir, console, error)) {
            console.err << "verify: " << error << "\n";
            return exitFailed;
        }
    }

    setFolder(dir);
    Frontend frontend;
    frontend.status = [&](const std::wstring& text) { console.out << narrow(text) << std::endl; };
    frontend.finished = [](Outcome) {};
    switch (updateFolder(baseUrl, std::chrono::milliseconds(0), frontend, keys)) {
        case Outcome::succeeded:
            return exitOk;
        case Outcome::updateFailed:
            return exitFailed;
        case Outcome::checkFailedGameInstalled:
        case Outcome::checkFailedNothingInstalled:
            break;
    }
    return exitCheckFailed;
}

}  // namespace release
