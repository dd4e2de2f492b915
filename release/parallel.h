// Work spread over every core, the streamed SHA-256 of a file, and the progress line that a
// terminal shows meanwhile. Memory per worker is one block, whatever the file sizes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "launcher/file_ops.h"
#include "release/tool.h"
#include "update/chunks.h"

namespace release {

// Bytes read or written per call.
inline constexpr std::size_t blockSize = 1 << 20;

// std::thread::hardware_concurrency(), at least 1.
unsigned workerCount();

// Runs work(i) for every i below `count`, in order of i, on up to `threads` threads; returns
// when all are done. Meanwhile the calling thread calls tick() about five times a second, and
// once more at the end. `work` runs concurrently with itself and with tick().
void parallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
                 const std::function<void()>& tick);

// What the workers have done so far; the progress line reads it.
struct Progress {
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytes{0};
};

// "LABEL: 3/40 files, 1.2 GiB of 3.0 GiB, 850.0 MiB/s", redrawn in place on a terminal only.
class ProgressLine {
  public:
    ProgressLine(Console& console, std::string label, std::uint64_t files, std::uint64_t bytes);
    void show(const Progress& progress);
    void finish();  // ends the line, when one was drawn

  private:
    Console& console;
    std::string label;
    std::uint64_t totalFiles;
    std::uint64_t totalBytes;
    std::chrono::steady_clock::time_point start;
    std::size_t width = 0;
};

// The SHA-256 and size of the file at `path`, streamed in blocks; each block's count is added
// to `bytes` when given. With `copy`, every block read is written there too. The reading stops
// at the first block that takes `size` past `limit`: that block counts in `size` and the digest,
// so the caller sees the file grew, but is neither written nor added to `bytes`. With `index`,
// the same pass cuts the bytes into chunks with its parameters and lists them there.
bool hashFile(const std::filesystem::path& path, std::string& sha256, std::uint64_t& size,
              std::string& error, std::atomic<std::uint64_t>* bytes = nullptr,
              ExclusiveFile* copy = nullptr, std::uint64_t limit = UINT64_MAX,
              update::ChunkIndex* index = nullptr);

}  // namespace release
