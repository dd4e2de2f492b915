#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/disk_space.h"
#include "engine/fast_update.h"
#include "engine/rate_limit.h"
#include "launcher/file_ops.h"
#include "launcher/local_files.h"
#include "launcher/release_check.h"
#include "launcher/update_run.h"
#include "release/arguments.h"
#include "release/parallel.h"
#include "release/signing.h"
#include "release/store.h"

namespace release {
namespace {

namespace fs = std::filesystem;

const CommandInfo info{
    "sync",
    "BASE_URL DIR [--verify] [--jobs N] [--limit-rate RATE] [--adopt]",
    "Brings DIR up to the release at BASE_URL with the launcher's own update run, without its\n"
    "window: for dedicated servers and release smoke tests.",
    "Each status text the window would show is printed as it comes; DIR keeps the launcher's\n"
    "record of what it holds, launcher-manifest.txt. No game is started and nothing waits. On a\n"
    "terminal a progress line shows the bytes downloaded meanwhile. DIR and the folders above\n"
    "it are made when missing.\n"
    "\n"
    "A manifest has no file modes. On Linux, sync therefore makes every file it installs whose\n"
    "content begins with an ELF header or \"#!\" executable (for whoever may read it), so a\n"
    "server binary or a start script runs after sync; each file it marks is named. With\n"
    "--verify, which reads every file anyway, it does so for the files already in place too.\n"
    "\n"
    "The files are downloaded several at once over reused connections and flushed to disk in\n"
    "batches; each is still verified before it is moved into place, the texts and their order\n"
    "are the launcher's, and a failed run leaves what the launcher's would.\n"
    "\n"
    "A large file that changed is not downloaded whole when the store has its chunk index\n"
    "(publish makes one for every content of 1 MiB or more): it is assembled from the chunks of\n"
    "the installed file at its path, or of a file the release no longer lists (a rename), and\n"
    "only the missing byte ranges are fetched, each with one Range request. Progress is recorded\n"
    "as files are put in place, so a run that is killed or cut off resumes where it stopped, and\n"
    "a download of 8 MiB or more resumes from what it had received. A file to download that\n"
    "already holds its content (the size, then the SHA-256) is kept, and a download that a kill\n"
    "left whole is moved into place: neither is fetched again. A server that ignores Range\n"
    "requests, or any other failure on that path, gets the whole file, with a line saying so.\n"
    "Before the first download, sync stops, changing nothing, when the folder's file system\n"
    "lacks the space for the files it downloads: \"not enough disk space in DIR (need SIZE,\n"
    "have SIZE)\".\n"
    "\n"
    "options:\n"
    "  --verify  first re-hash every file the record lists and download again each one whose\n"
    "            content differs (or is missing), even when its size is right\n"
    "  --jobs N  downloads at once, 1 to 64 (default 8)\n"
    "  --limit-rate RATE\n"
    "            at most RATE bytes a second over all downloads together; a K, M or G after\n"
    "            the number counts KiB, MiB or GiB (500K, 20M)\n"
    "  --adopt   bring up to the release a DIR that holds files but no launcher-manifest.txt\n"
    "            (one that neither sync nor the launcher made): every file the release lists\n"
    "            is replaced, the others are kept; without it such a DIR is refused\n"
    "  --key PUBLIC\n"
    "            check the release as a launcher built with MIRASK_RELEASE_KEYS does, with\n"
    "            this root key (repeatable): the store's trust.txt must be signed by a root\n"
    "            key and names the release keys; the manifest's signature, its product,\n"
    "            channel, epoch and expiry, and its version against DIR's launcher-trust.txt,\n"
    "            must pass, or the check fails\n"
    "  --root-signs-releases\n"
    "            with --key, as a launcher built with MIRASK_ROOT_SIGNS_RELEASES: a store\n"
    "            without trust.txt may serve releases that a root key signs, until DIR has\n"
    "            taken a release under a trust document\n"
    "  --product NAME\n"
    "            with --key: the product the release must be signed for (default mirask)\n"
    "  --channel NAME\n"
    "            with --key: the channel, likewise (default stable)\n"
    "  --min-epoch N\n"
    "            with --key: the build's lowest epoch (default 0)\n"
    "  --min-version N\n"
    "            with --key: the lowest version within that epoch (default 0)\n"
    "  --deadline SECONDS\n"
    "            with --key: how long the whole check may take (default 60)\n"
    "\n"
    "exit: 0 DIR holds the server's release, 1 the update failed or DIR cannot be made or\n"
    "      written, 3 the update check failed (the installed files are kept), 2 usage (BASE_URL\n"
    "      must be an http:// or https:// URL)\n",
    {"--verify", "--adopt", "--root-signs-releases"},
    {"--jobs", "--limit-rate", "--key", "--product", "--channel", "--min-epoch", "--min-version",
     "--deadline"},
    2,
    2};

const char* recordName = "launcher-manifest.txt";

// Measured on loopback and at 50 ms round trips: more connections gain little past this.
constexpr std::uint32_t defaultJobs = 8;

std::string asciiText(const std::wstring& wide) {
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
        !readText(recordPath, update::manifestLimit, text, ignored) ||
        !update::parse(text, record)) {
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

// --key and the options that go with it, as a launcher built with keys carries them: the check
// that replaces the plain download of manifest.txt, or none without --key.
bool trustOptions(CommandLine& line, std::shared_ptr<ManifestCheck>& check, std::string& usage) {
    const char* const keyed[] = {"--product", "--channel", "--min-epoch", "--min-version",
                                 "--deadline"};
    if (!line.all.contains("--key")) {
        for (const char* option : keyed) {
            if (line.values.contains(option)) {
                usage = std::string(option) + " needs --key PUBLIC";
                return false;
            }
        }
        if (line.has("--root-signs-releases")) {
            usage = "--root-signs-releases needs --key PUBLIC";
            return false;
        }
        return true;
    }
    TrustSettings settings;
    settings.rootSignsReleases = line.has("--root-signs-releases");
    if (!parsePublicKeys(line.all["--key"], settings.rootKeys, usage)) return false;
    for (const auto& [option, value] :
         {std::pair{"--product", &settings.product}, {"--channel", &settings.channel}}) {
        if (!line.values.contains(option)) continue;
        if (!update::isName(line.values[option])) {
            usage = std::string(option) + " takes a name of 1 to 40 of a-z, 0-9, '-', '_' and '.'";
            return false;
        }
        *value = line.values[option];
    }
    std::uint32_t number = 0;
    for (const auto& [option, value] :
         {std::pair{"--min-epoch", &settings.minEpoch}, {"--min-version", &settings.minVersion}}) {
        if (!line.values.contains(option)) continue;
        if (!parseNumber(line.values[option], number)) {
            usage = std::string(option) + " takes a whole number from 0 to 999999999";
            return false;
        }
        *value = number;
    }
    if (line.values.contains("--deadline")) {
        if (!parseNumber(line.values["--deadline"], number) || number < 1 || number > 86400) {
            usage = "--deadline takes a whole number of seconds from 1 to 86400";
            return false;
        }
        settings.deadline = std::chrono::seconds(number);
    }
    check = signedReleaseCheck(settings);
    return true;
}

// The byte progress line of a sync on a terminal: the files in place, as the run's fetcher says
// which file is under way (FollowedFetcher), and the bytes downloaded against those to download,
// as the fetcher counts them (Frontend::progress): what comes over the network, so a file found
// in place adds nothing and a delta only its ranges.
class DownloadProgress {
  public:
    explicit DownloadProgress(Console& console) : console(console) {}

    ~DownloadProgress() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            erase();
        }
        wake.notify_all();
        if (ticker.joinable()) ticker.join();
    }

    // The run's downloads, in its order; called once, before the first of them.
    void plan(const std::vector<FetchItem>& items) {
        if (!console.progress || items.empty()) return;
        std::lock_guard<std::mutex> lock(mutex);
        files = items.size();
        // Until the fetcher's first count, which starts from the same sum.
        for (const auto& item : items) totalBytes += item.file.size;
        ticker = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return done; })) {
                if (underWay) draw();
            }
        });
    }

    // Prints a status text as it is, each of its lines on a line of its own; the line is drawn
    // again once the next file is under way.
    void status(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        erase();
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find('\n', start);
            console.out << printable(text.substr(start, end - start)) << "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
        console.out << std::flush;
    }

    // Download i of the plan is under way: the ones before it are in place.
    void fileUnderWay(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        underWay = true;
        current = i;
        draw();
    }

    // The bytes the downloads brought so far and those they bring in all.
    void bytes(std::uint64_t brought, std::uint64_t expected) {
        std::lock_guard<std::mutex> lock(mutex);
        doneBytes = brought;
        totalBytes = expected;
    }

    // The downloads are over, whether or not each came: the line shows their last count.
    void downloadsOver() {
        std::lock_guard<std::mutex> lock(mutex);
        if (underWay) draw();
        underWay = false;
    }

    // One line of sync's own, between the status texts.
    void notice(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        erase();
        console.out << "sync: " << printable(line) << "\n" << std::flush;
        if (underWay) draw();
    }

  private:
    void draw() {
        if (current >= files) return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string line = "downloading: " + std::to_string(current) + "/" + std::to_string(files) +
                           " files, " + shortBytes(doneBytes) + " of " + shortBytes(totalBytes);
        if (seconds > 0.5) {
            line +=
                ", " +
                shortBytes(static_cast<std::uint64_t>(static_cast<double>(doneBytes) / seconds)) +
                "/s";
        }
        const std::size_t shown = line.size();
        if (line.size() < width) line.append(width - line.size(), ' ');
        width = shown;
        console.out << '\r' << line << std::flush;
    }

    // Leaves the cursor at the start of an empty line, as if no progress line had been drawn.
    void erase() {
        if (width == 0) return;
        console.out << '\r' << std::string(width, ' ') << '\r' << std::flush;
        width = 0;
    }

    Console& console;
    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::size_t files = 0;  // the run's downloads
    std::uint64_t doneBytes = 0;
    std::uint64_t totalBytes = 0;
    bool done = false;
    bool underWay = false;
    std::size_t current = 0;  // the download under way
    std::size_t width = 0;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::thread ticker;
};

// The run's fetcher, telling the progress line which file is under way and when the downloads
// are over.
class FollowedFetcher : public Fetcher {
  public:
    FollowedFetcher(std::unique_ptr<Fetcher> inner, DownloadProgress& progress)
        : inner(std::move(inner)), progress(progress) {}
    void prepare(std::size_t i) override {
        progress.fileUnderWay(i);
        inner->prepare(i);
    }
    Failure install(std::size_t i, std::string& error) override { return inner->install(i, error); }
    std::size_t settle() override { return inner->settle(); }
    void finish() override {
        inner->finish();  // which reports the last count
        progress.downloadsOver();
    }
    void reportProgress(ProgressReport report) override {
        inner->reportProgress(std::move(report));
    }

  private:
    std::unique_ptr<Fetcher> inner;
    DownloadProgress& progress;
};

// Gives each of `paths` that is a program (see markExecutable) its execute permission. False
// when one cannot be marked.
bool markPrograms(const fs::path& dir, const std::vector<std::string>& paths, Console& console) {
    bool ok = true;
    for (const auto& path : paths) {
        const fs::path local = dir / pathFromUtf8(path);
        if (fileStatus(local).kind != Kind::file) continue;
        bool marked = false;
        std::string error;
        if (!markExecutable(local, marked, &error)) {
            console.err << "sync: " << printable(error) << "\n";
            ok = false;
        } else if (marked) {
            console.out << "made executable: " << path << "\n";
        }
    }
    return ok;
}

// The paths the record lists.
std::vector<std::string> recordedPaths(const fs::path& dir) {
    std::string text, error;
    update::Manifest record;
    std::vector<std::string> paths;
    if (readText(dir / recordName, update::manifestLimit, text, error) &&
        update::parse(text, record)) {
        for (const auto& entry : record.files) paths.push_back(entry.first);
    }
    return paths;
}

// True when `dir` holds anything but empty folders, the launcher's configuration and the
// temporary file of its record: a folder someone else filled, such as a build.
bool holdsOthersFiles(const fs::path& dir, bool top = true) {
    std::vector<FolderEntry> entries;
    std::string ignored;
    // A folder below that cannot be read may hold anything; DIR itself fails the run anyway.
    if (!listFolder(dir, entries, &ignored)) return !top;
    for (const auto& entry : entries) {
        if (entry.status.kind == Kind::folder) {
            if (holdsOthersFiles(dir / pathFromUtf8(entry.name), false)) return true;
        } else if (!top || (entry.name != "launcher.cfg" &&
                            entry.name != std::string(recordName) + ".part")) {
            return true;
        }
    }
    return false;
}

// Why the update run could not write in `folder`, which the launcher's texts do not say: "" when
// a file can be made there.
std::string whyUnwritable(const fs::path& folder) {
    const fs::path probePath = folder / ".mirask-release-write-test.tmp";
    ExclusiveFile probe;
    std::string error;
    if (probe.open(localOf(probePath), &error)) {
        probe.close();
        deleteFile(localOf(probePath));
        return "";
    }
    // "cannot write PROBE: REASON" said of the folder, which is what the user can act on.
    const std::string head = "cannot write " + utf8(probePath);
    if (error.starts_with(head))
        error = "cannot write in " + utf8(folder) + error.substr(head.size());
    return error;
}

}  // namespace

// "500K", "20M": bytes a second, with curl's suffixes. False when it is none.
bool parseRate(const std::string& text, std::uint64_t& rate) {
    std::string digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'k':
            case 'K':
                unit = 1ull << 10;
                break;
            case 'm':
            case 'M':
                unit = 1ull << 20;
                break;
            case 'g':
            case 'G':
                unit = 1ull << 30;
                break;
            default:
                break;
        }
        if (unit > 1) digits.pop_back();
    }
    std::uint32_t number = 0;
    if (!parseNumber(digits, number) || number == 0) return false;
    rate = number * unit;
    return true;
}

// Sizes of the fetched files from `path`, the one the run failed on: what the folder still needs.
std::uint64_t stillNeeded(const std::vector<FetchItem>& items, const std::string& path) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].path == path) from = i;
    }
    std::uint64_t need = 0;
    for (std::size_t i = from; i < items.size(); ++i) need += items[i].file.size;
    return need;
}

namespace {

// A sync as the command checked it.
struct SyncRequest {
    std::string baseUrl;  // ends in "/"
    std::string dirText;  // DIR as given, for messages
    fs::path dir;
    std::uint32_t jobs = defaultJobs;
    std::uint64_t rate = 0;                // bytes a second over all downloads; 0: no limit
    std::shared_ptr<ManifestCheck> check;  // --key and its options, or none
    bool verify = false;
    bool adopt = false;
};

// What runSync() did.
struct Synced {
    // Before the update run: DIR could not be had or is not sync's (folder), or --verify could
    // not write the record it repaired (verify); `problem` says why, and nothing ran.
    enum class Stopped { no, folder, verify } stopped = Stopped::no;
    std::string problem;
    RunResult run;
    bool programsMarked = true;  // each program the run installed can be run
    // Why a failed run could not write, a line of its own; "" when there is nothing to add.
    std::string explanation;
};

// Brings the folder `request` names up to its release, printing the run's status texts, the
// progress and the programs it marks on `console`; what happened is for the caller to report.
Synced runSync(const SyncRequest& request, Console& console) {
    Synced synced;
    auto stop = [&](Synced::Stopped stopped, const std::string& problem) {
        synced.stopped = stopped;
        synced.problem = problem;
        return synced;
    };
    const fs::path& dir = request.dir;
    const Kind kind = targetStatus(dir).kind;
    std::string error;
    if (kind == Kind::missing && !makeFolders(request.dirText, error)) {
        return stop(Synced::Stopped::folder, error);
    }
    if (kind != Kind::missing && kind != Kind::folder) {
        return stop(Synced::Stopped::folder, request.dirText + " is not a folder");
    }
    // The update run replaces what the release lists: in a folder it did not make, that may be
    // someone's work.
    if (kind == Kind::folder && fileStatus(dir / recordName).kind == Kind::missing &&
        !request.adopt && holdsOthersFiles(dir)) {
        return stop(Synced::Stopped::folder,
                    request.dirText + " holds files but no " + recordName +
                        ", so sync did not make it; give --adopt to replace the files the "
                        "release lists there");
    }
    if (request.verify && !verifyRecord(dir, console, error)) {
        return stop(Synced::Stopped::verify, error);
    }

    setFolder(dir);
    std::vector<FetchItem> fetched;  // the files this run downloads, in its order
    std::unique_ptr<RateLimit> limit;
    if (request.rate > 0) limit = std::make_unique<RateLimit>(request.rate);
    {
        DownloadProgress progress(console);
        Frontend frontend;
        frontend.status = [&progress](const std::wstring& text) {
            progress.status(asciiText(text));
        };
        frontend.finished = [](Outcome) {};
        if (console.progress) {
            frontend.progress = [&progress](std::uint64_t done, std::uint64_t total) {
                progress.bytes(done, total);
            };
        }
        EngineRunSettings settings;
        settings.check = request.check;
        settings.downloads = request.jobs;
        settings.engine.rate = limit.get();
        settings.engine.notice = [&progress](const std::string& text) { progress.notice(text); };
        settings.where = [&request] { return request.dirText; };
        // Often enough that a kill loses little, rarely enough that a short run writes no extra
        // record (each is flushed, with the folders of the moves before it).
        settings.recordProgressEvery = std::chrono::seconds(5);
        settings.rewriteSameRecord = false;
        RunOptions options = engineRunOptions(std::move(settings));
        options.makeFetcher = [make = options.makeFetcher, &progress, &fetched](
                                  const std::string& url, const std::vector<FetchItem>& items,
                                  const std::vector<std::string>& removed) {
            progress.plan(items);
            fetched = items;
            return std::make_unique<FollowedFetcher>(make(url, items, removed), progress);
        };
        updateFolder(request.baseUrl, options, frontend, &synced.run);
    }
    const RunResult& run = synced.run;
    const bool changed = run.outcome == Outcome::succeeded ||
                         (run.outcome == Outcome::updateFailed && run.failure != Failure::refused);
    if (changed) {
        // The files this run installed; with --verify, which reads every file anyway, all of
        // them (a folder that an older tool or the launcher filled).
        std::vector<std::string> candidates;
        if (request.verify) {
            candidates = recordedPaths(dir);
        } else {
            for (const auto& item : fetched) candidates.push_back(item.path);
        }
        synced.programsMarked = markPrograms(dir, candidates, console);
    }
    if (changed && run.outcome == Outcome::updateFailed) {
        // A write that failed for lack of space says so in the same words.
        std::uint64_t have = 0;
        const std::uint64_t need = stillNeeded(fetched, run.path);
        if (freeSpace(localOf(dir), have) && have < need) {
            synced.explanation = notEnoughSpace(request.dirText, need, have);
        } else {
            synced.explanation = whyUnwritable(run.failure == Failure::cannotWrite
                                                   ? (dir / pathFromUtf8(run.path)).parent_path()
                                                   : dir);
        }
    } else if (run.failure == Failure::recordUnwritable) {
        synced.explanation = whyUnwritable(dir);
    }
    return synced;
}

}  // namespace

int syncCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    if (!isUrl(line.operands[0])) {
        return usageError(
            info, "BASE_URL " + line.operands[0] + " is not an http:// or https:// URL", console);
    }
    SyncRequest request;
    if (line.values.contains("--jobs") && (!parseNumber(line.values["--jobs"], request.jobs) ||
                                           request.jobs < 1 || request.jobs > 64)) {
        return usageError(info, "--jobs takes a whole number from 1 to 64", console);
    }
    if (line.values.contains("--limit-rate") &&
        !parseRate(line.values["--limit-rate"], request.rate)) {
        return usageError(info,
                          "--limit-rate takes bytes a second, a whole number from 1 with K, M or "
                          "G after it or none",
                          console);
    }
    if (std::string usage; !trustOptions(line, request.check, usage)) {
        return usageError(info, usage, console);
    }
    request.baseUrl = withSlash(line.operands[0]);
    request.dirText = line.operands[1];
    request.dir = pathFromUtf8(request.dirText);
    request.verify = line.has("--verify");
    request.adopt = line.has("--adopt");

    const Synced synced = runSync(request, console);
    switch (synced.stopped) {
        case Synced::Stopped::folder:
            console.err << "sync: " << printable(synced.problem) << "\n";
            return exitFailed;
        case Synced::Stopped::verify:
            console.err << "verify: " << printable(synced.problem) << "\n";
            return exitFailed;
        case Synced::Stopped::no:
            break;
    }
    if (!synced.explanation.empty()) {
        console.err << "sync: " << printable(synced.explanation) << "\n";
    }
    switch (synced.run.outcome) {
        case Outcome::succeeded:
            return synced.programsMarked ? exitOk : exitFailed;
        case Outcome::updateFailed:
            return exitFailed;
        case Outcome::checkFailedGameInstalled:
        case Outcome::checkFailedNothingInstalled:
            break;
    }
    // The run changes no file before it can mark its record: a record it cannot write is a
    // folder it cannot write.
    return synced.run.failure == Failure::recordUnwritable ? exitFailed : exitCheckFailed;
}

}  // namespace release
