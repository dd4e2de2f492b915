#include "release/interrupt_cleanup.h"

namespace release {

// Ctrl-C ends the process at once; the next publish removes the temporary files.
struct InterruptCleanup::Impl {};

InterruptCleanup::InterruptCleanup(std::function<void()> cleanup)
    : impl(std::make_unique<Impl>()), cleanup(std::move(cleanup)) {}

InterruptCleanup::~InterruptCleanup() = default;

}  // namespace release
