#include "engine/rate_limit.h"

#include <thread>

void RateLimit::take(std::uint64_t bytes) {
    // A quarter of a second's worth may pass at once, so a pause never starves a connection.
    const auto burst = std::chrono::milliseconds(250);
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = Clock::now();
        if (next < now - burst) next = now - burst;
        next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / rate));
        due = next - burst;
    }
    std::this_thread::sleep_until(due);
}
