#include "tests/support.h"

namespace testing_support {

// The fixture imported the CA into the prefix's root store; nothing to do per process.
void trustTestCa(const std::filesystem::path&) {}

}  // namespace testing_support
