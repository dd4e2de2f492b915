// A limit on the bytes per second that every transfer of a run shares: each sink takes its
// bytes from one bucket before it passes them on.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

class RateLimit {
  public:
    explicit RateLimit(std::uint64_t bytesPerSecond) : rate(static_cast<double>(bytesPerSecond)) {}
    // Waits until `bytes` more may pass.
    void take(std::uint64_t bytes);

  private:
    using Clock = std::chrono::steady_clock;
    const double rate;
    std::mutex mutex;
    Clock::time_point next = Clock::now();  // when the bytes handed out so far are due
};
