#include "engine/parallel_fetcher.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "engine/fetch_ahead.h"
#include "engine/http_session.h"
#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/install.h"
#include "launcher/local_files.h"

namespace {

class ParallelFetcher : public Fetcher {
  public:
    ParallelFetcher(const std::string& baseUrl, const std::vector<FetchItem>& items,
                    const std::vector<std::string>& removed, unsigned jobs,
                    const EngineOptions& engine)
        : baseUrl(baseUrl),
          items(items),
          count(items),
          sources(removed, items),
          engine(withSession(engine)),
          downloads(items.size(), parallelFetcherAhead(jobs), &session,
                    [this](std::size_t i, const std::atomic<bool>& stopping) {
                        return fetch(i, stopping);
                    }) {
        downloads.start(jobs);
    }

    ~ParallelFetcher() override { finish(); }

    // Waits for file i's download, which reads the installed files it builds on before the run
    // clears anything out of its way.
    void prepare(std::size_t i) override { downloads.wait(i); }

    Failure install(std::size_t i, std::string& error) override {
        Result result = downloads.wait(i);
        // A download ahead of its turn may have found a file where its folder goes; the run has
        // cleared the way since.
        if (!result.ok && result.failure == Failure::cannotWrite) {
            ConnectionReuse reuse(&session);
            result.error.clear();
            result.ok = fetchToPart(baseUrl, items[i], sources, engine, result.error, nullptr,
                                    {&count, i}, &result.failure);
            if (result.ok) result.ticket = noteWritten(i);
        }
        if (!result.ok) {
            error = result.error;
            return result.failure;
        }
        installedUpTo = i + 1;
        const std::string& path = items[i].path;
        const std::wstring local = localPath(path);
        if (result.inPlace) {
            // The run that moved it here flushed its content first, but may have been stopped
            // before it synced the folder: synced with the others before the record vouches.
            folders.insert(local.substr(0, local.rfind(pathSeparator) + 1));
            return Failure::none;
        }
        // One flush covers every download finished before it started.
        if (batched && result.ticket > flushedUpTo) {
            std::vector<std::wstring> batch;
            {
                std::lock_guard<std::mutex> lock(mutex);
                batch.assign(written.begin() + static_cast<std::ptrdiff_t>(flushedUpTo),
                             written.end());
            }
            batched = flushWritten(folder, batch);
            if (batched) flushedUpTo += batch.size();
        }
        if (!batched) return putInPlace(path, Durability::eachFile, error);
        if (const Failure failure = putInPlace(path, Durability::syncedByCaller, error);
            failure != Failure::none) {
            return failure;
        }
        folders.insert(local.substr(0, local.rfind(pathSeparator) + 1));
        return Failure::none;
    }

    std::size_t settle() override {
        for (const auto& dir : folders) syncFolder(dir);
        folders.clear();
        // Each move before a failed batch flush waited for its own content and folder.
        return installedUpTo;
    }

    // Stops the downloads still running, deletes those the run did not take, and puts the moves
    // on disk before the run records them.
    void finish() override {
        if (finished) return;
        finished = true;
        downloads.stop();
        if (ticker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(tickMutex);
                tickerStopping = true;
            }
            ticked.notify_all();
            ticker.join();
            const DownloadCount::Figures figures = count.figures();
            report(figures.done, figures.total);
        }
        for (std::size_t i = installedUpTo; i < items.size(); ++i) {
            const Result* result = downloads.done(i);
            if (result && result->ok) deleteFile(localPath(items[i].path) + L".part");
        }
        for (const auto& dir : folders) syncFolder(dir);
    }

    void reportProgress(ProgressReport report) override {
        if (items.empty() || ticker.joinable()) return;
        this->report = std::move(report);
        ticker = std::thread([this] { tick(); });
    }

  private:
    struct Result {
        bool ok = false;
        bool inPlace = false;  // the file at its path holds the content: nothing to move
        std::string error;
        Failure failure = Failure::none;
        std::uint64_t ticket = 0;  // its place in `written`, from 1, for the batch flush
    };

    // On a worker of `downloads`. A file found in place stays so until its turn: what the run
    // deletes or moves before then is never a path of the release (release_rules.h), and a
    // folder respelled by case still holds it.
    Result fetch(std::size_t i, const std::atomic<bool>& stopping) {
        Result result;
        const std::wstring local = localPath(items[i].path);
        if (holdsContent(local, items[i].file, &stopping)) {
            // What a stopped download left beside it, which the run would have written over.
            deleteFile(local + L".part");
            count.expect(i, 0);
            result.ok = result.inPlace = true;
            return result;
        }
        result.ok = fetchToPart(baseUrl, items[i], sources, engine, result.error, &stopping,
                                {&count, i}, &result.failure);
        if (result.ok) result.ticket = noteWritten(i);
        return result;
    }

    EngineOptions withSession(EngineOptions options) const {
        options.session = &session;
        return options;
    }

    // The one place that paces the reports: at most one each tenth of a second while the count
    // moves, and one a second while it stands still, so that a speed shown from them falls
    // during a stall.
    void tick() {
        using Clock = std::chrono::steady_clock;
        DownloadCount::Figures last;
        Clock::time_point lastReport;
        bool first = true;
        std::unique_lock<std::mutex> lock(tickMutex);
        for (;;) {
            const DownloadCount::Figures figures = count.figures();
            const Clock::time_point now = Clock::now();
            if (first || figures != last || now - lastReport >= std::chrono::seconds(1)) {
                lock.unlock();
                report(figures.done, figures.total);
                lock.lock();
                first = false;
                last = figures;
                lastReport = now;
            }
            if (ticked.wait_for(lock, std::chrono::milliseconds(100),
                                [&] { return tickerStopping; })) {
                return;
            }
        }
    }

    // Adds the verified download of item i to those a flush must cover; its ticket.
    std::uint64_t noteWritten(std::size_t i) {
        const std::wstring part = localPath(items[i].path) + L".part";
        std::lock_guard<std::mutex> lock(mutex);
        written.push_back(part);
        return written.size();
    }

    const std::string baseUrl;
    const std::vector<FetchItem>& items;
    // Every request of the run goes through it: made before the workers, gone after them.
    const HttpSession session;

    std::mutex mutex;
    std::vector<std::wstring> written;  // each verified PATH.part, in finishing order; `mutex`
    DownloadCount count;
    ProgressReport report;  // set before `ticker` starts
    std::thread ticker;     // reports the count while the downloads run
    std::mutex tickMutex;
    std::condition_variable ticked;
    bool tickerStopping = false;  // guarded by `tickMutex`
    ChunkSources sources;
    const EngineOptions engine;
    // Downloads run this far past the file being moved; made after all they use.
    FetchAhead<Result> downloads;

    // The run's thread only.
    bool finished = false;
    bool batched = true;            // until a flush fails: then each file is flushed with its move
    std::uint64_t flushedUpTo = 0;  // the first this many of `written` are on disk
    std::size_t installedUpTo = 0;
    std::set<std::wstring> folders;
};

}  // namespace

std::unique_ptr<Fetcher> makeParallelFetcher(const std::string& baseUrl,
                                             const std::vector<FetchItem>& items,
                                             const std::vector<std::string>& removed, unsigned jobs,
                                             const EngineOptions& engine) {
    return std::make_unique<ParallelFetcher>(baseUrl, items, removed, std::max(1u, jobs), engine);
}
