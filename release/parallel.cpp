/*
 * Spreads numbered work over a pool of threads, hashes files block by block and draws a progress
 * line. In parallelFor the workers take indexes from an atomic counter while the calling thread
 * waits and ticks. A tick can draw a ProgressLine from atomic counts that the workers raise, such
 * as the one hashFile adds to. hashFile reads a file once and feeds the same blocks to the digest,
 * the chunker and the copy.
 */
#include "release/parallel.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/file_ops.h"
#include "launcher/sha256.h"
#include "release/store.h"

namespace release {

// The standard lets hardware_concurrency() return 0 when the number is not known.
unsigned workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// `work` must not throw: an exception that leaves a thread's function ends the process.
void parallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
                 const std::function<void()>& tick) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable idle;
    // No more threads than items, but at least one: 3 items with 8 threads start 3, and 0 items
    // start 1, which finds no index and ends.
    const std::size_t started =
        std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(count, 1));
    std::size_t running = started;  // guarded by `mutex`
    auto worker = [&] {
        for (std::size_t i; (i = next++) < count;) work(i);
        // Lowered under the mutex, so the last worker's wake cannot fall between the caller's
        // check and its wait.
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0) idle.notify_all();
    };
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < started; ++i) pool.emplace_back(worker);
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            if (idle.wait_for(lock, std::chrono::milliseconds(200), [&] { return running == 0; })) {
                break;
            }
            // Released during tick(), so that drawing does not hold up workers that are finishing.
            // A wake sent meanwhile is not lost, because the loop tests `running` again under the
            // lock.
            lock.unlock();
            tick();
            lock.lock();
        }
    }
    for (auto& thread : pool) thread.join();
    // After the joins, so this tick sees the final counts.
    tick();
}

ProgressLine::ProgressLine(Console& console, std::string label, std::uint64_t files,
                           std::uint64_t bytes)
    : console(console),
      label(std::move(label)),
      totalFiles(files),
      totalBytes(bytes),
      start(std::chrono::steady_clock::now()) {}

void ProgressLine::show(const Progress& progress) {
    if (!console.progress) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t bytes = progress.bytes.load();
    std::string line = label + ": " + std::to_string(progress.files.load()) + "/" +
                       std::to_string(totalFiles) + " files, " + shortBytes(bytes) + " of " +
                       shortBytes(totalBytes);
    if (seconds > 0.5) {
        line += ", " +
                shortBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) + "/s";
    }
    const std::size_t shown = line.size();
    // Spaces cover the tail of a longer previous line: 55 characters after 60 get 5 spaces.
    // `width` keeps the unpadded length, or the padding would never shrink again.
    if (line.size() < width) line.append(width - line.size(), ' ');
    width = shown;
    console.out << '\r' << line << std::flush;
}

void ProgressLine::finish() {
    if (console.progress && width > 0) console.out << '\n' << std::flush;
    width = 0;
}

bool hashFile(const std::filesystem::path& path, std::string& sha256, std::uint64_t& size,
              std::string& error, std::atomic<std::uint64_t>* bytes, ExclusiveFile* copy,
              std::uint64_t limit, update::ChunkIndex* index) {
    FileReader reader;
    if (!reader.open(path, &error)) return false;
    auto buffer = std::make_unique<char[]>(blockSize);
    Sha256 hash;
    size = 0;
    std::unique_ptr<update::Chunker> chunker;
    auto keep = [&](const update::Chunk& chunk) { index->chunks.push_back(chunk); };
    if (index) {
        index->chunks.clear();
        chunker = std::make_unique<update::Chunker>(index->parameters);
    }
    for (;;) {
        std::size_t count = 0;
        if (!reader.read(buffer.get(), blockSize, count, &error)) return false;
        if (count == 0) break;
        hash.add(buffer.get(), count);
        size += count;
        // With a limit of 10, a 12-byte file read in one block returns size 12 and leaves `copy`
        // empty. An index is complete only when `size` is within the limit.
        if (size > limit) break;
        if (chunker) chunker->add(buffer.get(), count, keep);
        if (copy && !copy->write(buffer.get(), count, &error)) return false;
        if (bytes) *bytes += count;
    }
    if (chunker) {
        chunker->finish(keep);
        index->size = size;
    }
    sha256 = hash.hex();
    if (sha256.empty()) {
        error = "cannot hash " + utf8(path) + ": the platform's SHA-256 is not available";
        return false;
    }
    return true;
}

}  // namespace release
