// Ctrl-C during publish: while an InterruptCleanup lives, SIGINT and SIGTERM first run its
// cleanup (deleting the temporary files publish is writing), then end the process as the signal
// would. A file is made only while `creating` is held, and the cleanup holds it to the end, so
// no temporary file appears after the cleanup has looked. The Windows build leaves Ctrl-C to
// the next publish, which removes what is left.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace release {

class InterruptCleanup {
  public:
    // Called on the constructing thread before any worker thread starts, so that the workers
    // inherit the blocked signals.
    explicit InterruptCleanup(std::function<void()> cleanup);
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

    std::mutex creating;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::function<void()> cleanup;
};

}  // namespace release
