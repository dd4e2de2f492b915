#include "release/interrupt_cleanup.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace release {

// The signals are blocked in every thread and taken by a watcher with sigtimedwait, so the
// cleanup runs as ordinary code, not in a signal handler.
struct InterruptCleanup::Impl {
    sigset_t signals{};
    sigset_t previous{};
    std::atomic<bool> done{false};
    std::thread watcher;
};

InterruptCleanup::InterruptCleanup(std::function<void()> cleanup)
    : impl(std::make_unique<Impl>()), cleanup(std::move(cleanup)) {
    sigemptyset(&impl->signals);
    sigaddset(&impl->signals, SIGINT);
    sigaddset(&impl->signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &impl->signals, &impl->previous);
    impl->watcher = std::thread([this] {
        const timespec tick{0, 100 * 1000 * 1000};
        while (!impl->done) {
            const int number = sigtimedwait(&impl->signals, nullptr, &tick);
            if (number <= 0) continue;
            creating.lock();  // held until the process ends: no new file after the cleanup
            this->cleanup();
            signal(number, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(number);
        }
    });
}

InterruptCleanup::~InterruptCleanup() {
    impl->done = true;
    impl->watcher.join();
    pthread_sigmask(SIG_SETMASK, &impl->previous, nullptr);
}

}  // namespace release
