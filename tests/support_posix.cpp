#include <stdlib.h>

#include "tests/support.h"

namespace testing_support {

void trustTestCa(const std::filesystem::path& caFile) {
    setenv("CURL_CA_BUNDLE", caFile.c_str(), 1);
}

}  // namespace testing_support
