/*
 * Runs the release program with push and checks that it fails with exit code 1, explaining itself
 * on standard error alone.
 */
#include <gtest/gtest.h>

#include "release/test_support.h"
#include "tests/support.h"

namespace {

TEST(ReleasePushOnWindowsTest, SaysItIsLinuxOnlyAndHowToUploadInstead) {
    testing_support::TempDir store;
    // The store is an empty folder, so the refusal cannot depend on its content.
    const release_test::Result run =
        release_test::program({"push", release_test::arg(store.path()), "s3://games/live"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("push is not available in the Windows build: run mirask-release push "
                           "on Linux, or upload the store with any S3 client, files/ first and "
                           "manifest.txt last"),
              std::string::npos)
        << run.err;
}

}  // namespace
