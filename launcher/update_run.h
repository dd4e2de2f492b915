// The update run: settle what the server offers, bring the install folder (`folder`) up to it,
// record the result in launcher-manifest.txt and report. It reaches its front end only through
// narrow calls (status, finished, and the progress of a fetcher that counts bytes), so the
// window, the headless sync of the publisher's tool and the tests share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "update/manifest.h"

enum class Outcome {
    succeeded,                 // the folder holds the release: start the game
    updateFailed,              // a file could not be installed: do not start
    checkFailedGameInstalled,  // no usable release; the installed game can start
    checkFailedNothingInstalled,
};

// Whether the front end starts the game after this outcome.
inline bool startsGame(Outcome outcome) {
    return outcome == Outcome::succeeded || outcome == Outcome::checkFailedGameInstalled;
}

// What stopped a run, by the step that failed.
enum class Failure {
    none,
    checkFailed,       // manifest.txt could not be had, read or taken
    recordUnwritable,  // launcher-manifest.txt could not be marked, so nothing changed
    refused,           // RunOptions::beforeChanges said no, so nothing changed
    downloadFailed,    // a file's download ended early (a write failing midway ends it too)
    cannotWrite,       // its PATH.part could not be made
    damaged,           // what came is not the content the release lists
    inUse,             // the file is open in another program
    cannotReplace,     // the file could not be replaced
};

// A run's outcome and what stopped it, for a caller that acts on a failure: it reads these,
// never the status texts.
struct RunResult {
    Outcome outcome = Outcome::succeeded;
    Failure failure = Failure::none;
    // The file it concerns: as the release spells it, launcher-manifest.txt, or "" for none.
    std::string path;
    // The failure's own text, as the last status text shows it; "" for none.
    std::string cause;
};

// Bytes a run has downloaded so far and bytes it expects to download in all: what comes over
// the network (a delta brings less than its file's size), so the total may be corrected while the
// run learns how each file comes.
using ProgressReport = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Frontend {
    std::function<void(const std::wstring& text)> status;  // each status text, in order
    std::function<void(Outcome)> finished;                 // exactly once, the last call
    // While the downloads run, at most ten times a second and from one thread at a time, then
    // once more when they end, before the run's last status text. Only a fetcher that counts
    // bytes calls it (the launcher's own never does); empty: nobody asks.
    ProgressReport progress = {};
};

// How the files of a plan reach the folder. The run calls install(i) for i = 0, 1, ... in the
// plan's order, each right after that file's progress text, until one fails; then finish(),
// before it deletes or records anything. install(i) gives Failure::none when the verified file
// is in place, else the failure's kind, with install()'s text in `error`, and nothing else is
// left in the folder.
class Fetcher {
  public:
    virtual ~Fetcher() = default;
    // Called before the run clears the way for file i (and before install(i)): a fetcher that
    // reads installed files for file i reads them now, while the ones in its way are there.
    virtual void prepare(std::size_t /*i*/) {}
    virtual Failure install(std::size_t i, std::string& error) = 0;
    // Puts the moves so far on disk; returns how many of the files, in the plan's order, are
    // now durably in place (0: the fetcher cannot say, and the run records nothing early).
    virtual std::size_t settle() { return 0; }
    virtual void finish() {}
    // Called once, before prepare(0), when the front end asks for progress: a fetcher that counts
    // its bytes reports them through `report` as Frontend::progress says, the last time from
    // finish().
    virtual void reportProgress(ProgressReport /*report*/) {}
};

struct FetchItem {
    std::string path;
    update::File file;
};

// Makes the fetcher of one run for the files `items` (in the plan's order) under `baseUrl`;
// `removed` are the paths the plan deletes once they are in place.
using MakeFetcher = std::function<std::unique_ptr<Fetcher>(
    const std::string& baseUrl, const std::vector<FetchItem>& items,
    const std::vector<std::string>& removed)>;

// The launcher's fetcher: each file downloaded, verified and moved before the next one starts.
// A fetcher refers to `baseUrl` and `items`, which outlive it.
std::unique_ptr<Fetcher> oneAfterAnother(const std::string& baseUrl,
                                         const std::vector<FetchItem>& items,
                                         const std::vector<std::string>& removed);

// A check of the server's manifest before anything reads it, in place of its plain download: the
// signed releases of builds with keys (release_check.h).
class ManifestCheck {
  public:
    virtual ~ManifestCheck() = default;
    // Downloads manifest.txt below `baseUrl` into `text` and judges it; false with `error`, the
    // reason the check fails.
    virtual bool fetch(const std::string& baseUrl, std::string& text, std::string& error) = 0;
    // The run takes the manifest fetched, before anything changes: false with `error` when what
    // the check keeps of it cannot be written.
    virtual bool accepted(std::string& error) = 0;
};

struct RunOptions {
    // `fallbackWait` is how long the check-failure text stays up before the installed game is
    // started.
    std::chrono::milliseconds fallbackWait{0};
    MakeFetcher makeFetcher = oneAfterAnother;  // never empty
    // Rewrite the record even when its text would not change, as the launcher does.
    bool rewriteSameRecord = true;
    // Before anything changes: false with `error` ends the run as a failed update ("Update
    // failed: " + error) with every file as it was, such as when the disk is too full.
    std::function<bool(const std::vector<FetchItem>& items, const std::string& releaseText,
                       std::string& error)>
        beforeChanges;
    // Record the files in place as the run goes, at most once per this span, so a run that is
    // killed loses only what was not yet in place; never by default.
    std::chrono::milliseconds recordProgressEvery = std::chrono::milliseconds::max();
    // None: the manifest is downloaded and taken as it is, and nothing else is fetched.
    std::shared_ptr<ManifestCheck> check;
};

// The launcher's own small files (the record): written beside and moved over in one step, so
// a crash never leaves one cut. False when `path` could not be replaced.
bool writeLauncherFile(const std::wstring& path, const std::string& text);

// One whole run against `baseUrl` (ending in "/"). Returns the outcome it reported; `result`,
// when given, receives it with what stopped the run, before Frontend::finished is called.
Outcome updateFolder(const std::string& baseUrl, const RunOptions& options,
                     const Frontend& frontend, RunResult* result = nullptr);
// The launcher's run: one file after another.
inline Outcome updateFolder(const std::string& baseUrl, std::chrono::milliseconds fallbackWait,
                            const Frontend& frontend,
                            std::shared_ptr<ManifestCheck> check = nullptr) {
    RunOptions options;
    options.fallbackWait = fallbackWait;
    options.check = std::move(check);
    return updateFolder(baseUrl, options, frontend);
}
