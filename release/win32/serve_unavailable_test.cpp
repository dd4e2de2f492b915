/*
 * Runs the release program with serve and checks that it fails with exit code 1 and prints nothing
 * on standard output.
 */
#include <gtest/gtest.h>

#include "release/test_support.h"
#include "tests/support.h"

namespace {

TEST(ReleaseServeOnWindowsTest, SaysItIsNotAvailableAndPointsToAWebServer) {
    testing_support::TempDir store;
    const release_test::Result run =
        release_test::program({"serve", release_test::arg(store.path())});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    // Only the start of the message is compared.
    EXPECT_NE(run.err.find("serve is not available in the Windows build: put the store on any "
                           "static web server"),
              std::string::npos)
        << run.err;
}

}  // namespace
