// Items 0 to count - 1 fetched on worker threads ahead of the one thread that takes them in
// order: a worker starts item i only while i < cursor + window, where the cursor is the item the
// taker last moved to, so at most `window` results wait past it. Each worker keeps one
// ConnectionReuse for every item it fetches. Used for a run's files (engine/parallel_fetcher.h)
// and for the small missing ranges of one file's delta (engine/update_engine.cpp).
//
// The taker's thread calls start(), moveTo(), wait(), done() and stop(); `fetch` runs on the
// workers and must end soon once the `stopping` it is handed turns true.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/http_session.h"

template <class Result>
class FetchAhead {
  public:
    using Fetch = std::function<Result(std::size_t i, const std::atomic<bool>& stopping)>;

    // `session`: the connections' session, or none (launcher/http.h). Nothing runs before start().
    FetchAhead(std::size_t count, std::size_t window, const HttpSession* session, Fetch fetch)
        : window(window), session(session), fetch(std::move(fetch)), items(count) {}

    ~FetchAhead() { stop(); }

    FetchAhead(const FetchAhead&) = delete;
    FetchAhead& operator=(const FetchAhead&) = delete;

    // Starts `workers` threads, never more than there are items; once only.
    void start(std::size_t workers) {
        if (started) return;
        started = true;
        for (std::size_t w = 0; w < std::min(workers, items.size()); ++w) {
            threads.emplace_back([this] { work(); });
        }
    }

    // Lets items before i + window start.
    void moveTo(std::size_t i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cursor = i;
        }
        moved.notify_all();
    }

    // moveTo(i), then waits until item i is fetched: its result, the taker's from then on.
    // Only for an item that a started, unstopped pool reaches.
    Result& wait(std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex);
        cursor = i;
        moved.notify_all();
        arrived.wait(lock, [&] { return items[i].done; });
        return items[i].result;
    }

    // Item i's result once its fetch has ended, else none; after stop() nothing changes.
    Result* done(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return items[i].done ? &items[i].result : nullptr;
    }

    // No item starts any more and a fetch under way is told to end; returns once the workers have.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        moved.notify_all();
        for (auto& thread : threads) thread.join();
        threads.clear();
    }

  private:
    struct Item {
        bool done = false;  // guarded by `mutex`; once true the worker leaves `result` alone
        Result result;
    };

    void work() {
        ConnectionReuse reuse(session);
        for (;;) {
            std::size_t i;
            {
                std::unique_lock<std::mutex> lock(mutex);
                moved.wait(lock, [&] {
                    return stopping || (next < items.size() && next < cursor + window);
                });
                if (stopping) return;
                i = next++;
            }
            Result result = fetch(i, stopping);
            {
                std::lock_guard<std::mutex> lock(mutex);
                items[i].result = std::move(result);
                items[i].done = true;
            }
            arrived.notify_all();
        }
    }

    const std::size_t window;
    const HttpSession* const session;
    const Fetch fetch;
    std::vector<Item> items;
    std::mutex mutex;
    std::condition_variable moved;    // the cursor moved, or stopping
    std::condition_variable arrived;  // an item is done
    std::size_t next = 0;             // the next item a worker takes; `mutex`
    std::size_t cursor = 0;           // `mutex`
    // Set under `mutex`, read by the fetches without it.
    std::atomic<bool> stopping{false};
    bool started = false;  // the taker's thread only
    std::vector<std::thread> threads;
};
