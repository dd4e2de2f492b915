// The line of its own that the fast launcher's window shows under the status text while a run
// downloads, made from the run's progress reports (Frontend::progress):
//
//   "12.3 MB of 45.6 MB, 5.4 MB/s, 7 s left"
//
// Units: 1 MB is 1,000,000 bytes and 1 GB 1,000,000,000 (as a player's network speed is
// quoted); sizes of 1 GB and more read "1.25 GB". Sizes are cut, never rounded up, so neither
// figure reads as more than it is and the first never as more than the second. The speed is
// taken over the last three seconds of reports ("850 kB/s" below 1 MB/s); the time left is what
// is still expected at that speed, rounded up ("7 s left", "3 min left", "1 h 5 min left").
// Before half a second of reports the line has no speed ("0.0 MB of 45.6 MB"); while nothing
// arrives it reads "0 kB/s" and no time left; a complete run reads "45.6 MB of 45.6 MB".
// Platform-free; used on the window's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

class ProgressText {
  public:
    using Clock = std::chrono::steady_clock;

    // The line for `done` of `total` bytes as reported at `now`; reports come in time order.
    std::wstring update(Clock::time_point now, std::uint64_t done, std::uint64_t total);
    // Forgets the reports: the next run starts without a speed.
    void reset() { samples.clear(); }

  private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t done;
    };
    std::deque<Sample> samples;  // the last three seconds' reports, and the one before them
};

// "12.3 MB", "0.0 MB", "1.25 GB".
std::wstring downloadSize(std::uint64_t bytes);

// Where a bar of 0 to `range` stands for `done` of `total` bytes (0 while the total is 0).
int barPosition(std::uint64_t done, std::uint64_t total, int range);
