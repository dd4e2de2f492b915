#include "launcher/parallel_fetcher.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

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
        : baseUrl(baseUrl), items(items), results(items.size()),
          ahead(parallelFetcherAhead(jobs)), count(items), sources(removed, items),
          engine(withSession(engine)) {
        for (unsigned i = 0; i < std::min<std::size_t>(jobs, items.size()); ++i) {
            workers.emplace_back([this] { work(); });
        }
    }

    ~ParallelFetcher() override { finish(); }

    // Waits for file i's download, which reads the installed files it builds on before the run
    // clears anything out of its way.
    void prepare(std::size_t i) override {
        std::unique_lock<std::mutex> lock(mutex);
        cursor = i;
        moved.notify_all();
        arrived.wait(lock, [&] { return results[i].done; });
    }

    bool install(std::size_t i, std::string& error, Failure& failure) override {
        prepare(i);
        Result result;
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = results[i];
        }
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
            failure = result.failure;
            return false;
        }
        installedUpTo = i + 1;
        const std::string& path = items[i].path;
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
        if (!batched) return putInPlace(path, Durability::eachFile, error, &failure);
        if (!putInPlace(path, Durability::syncedByCaller, error, &failure)) return false;
        const std::wstring local = localPath(path);
        folders.insert(local.substr(0, local.rfind(pathSeparator) + 1));
        return true;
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
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            stopping = true;
            cancel = true;
        }
        moved.notify_all();
        for (auto& worker : workers) worker.join();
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
            if (results[i].ok) deleteFile(localPath(items[i].path) + L".part");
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
        bool done = false;
        bool ok = false;
        std::string error;
        Failure failure = Failure::none;
        std::uint64_t ticket = 0;  // its place in `written`, from 1, for the batch flush
    };

    void work() {
        ConnectionReuse reuse(&session);
        for (;;) {
            std::size_t i;
            {
                std::unique_lock<std::mutex> lock(mutex);
                moved.wait(lock, [&] {
                    return stopping || (next < items.size() && next < cursor + ahead);
                });
                if (stopping) return;
                i = next++;
            }
            Result result;
            result.ok = fetchToPart(baseUrl, items[i], sources, engine, result.error, &cancel,
                                    {&count, i}, &result.failure);
            result.done = true;
            if (result.ok) result.ticket = noteWritten(i);
            {
                std::lock_guard<std::mutex> lock(mutex);
                results[i] = std::move(result);
            }
            arrived.notify_all();
        }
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
    std::vector<Result> results;  // guarded by `mutex`
    const std::size_t ahead;      // downloads may run this far past the file being moved
    // Every request of the run goes through it: made before the workers, gone after them.
    const HttpSession session;

    std::mutex mutex;
    std::condition_variable moved;    // the cursor advanced, or stopping
    std::condition_variable arrived;  // a result came in
    std::size_t next = 0;             // the next item to download; guarded by `mutex`
    std::size_t cursor = 0;           // the item being moved; guarded by `mutex`
    std::vector<std::wstring> written;  // each verified PATH.part, in finishing order; `mutex`
    bool stopping = false;            // guarded by `mutex`
    std::atomic<bool> cancel{false};
    std::vector<std::thread> workers;
    DownloadCount count;
    ProgressReport report;  // set before `ticker` starts
    std::thread ticker;     // reports the count while the downloads run
    std::mutex tickMutex;
    std::condition_variable ticked;
    bool tickerStopping = false;  // guarded by `tickMutex`
    ChunkSources sources;
    const EngineOptions engine;

    // The run's thread only.
    bool batched = true;  // until a flush fails: then each file is flushed with its move
    std::uint64_t flushedUpTo = 0;  // the first this many of `written` are on disk
    std::size_t installedUpTo = 0;
    std::set<std::wstring> folders;
};

}  // namespace

std::unique_ptr<Fetcher> makeParallelFetcher(const std::string& baseUrl,
                                             const std::vector<FetchItem>& items,
                                             const std::vector<std::string>& removed,
                                             unsigned jobs, const EngineOptions& engine) {
    return std::make_unique<ParallelFetcher>(baseUrl, items, removed, std::max(1u, jobs), engine);
}
