// A thousand update runs of an unchanged release in one process: no file descriptor may be
// left open (counted here) and no memory lost (LeakSanitizer, in the sanitizer build).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/local_files.h"
#include "launcher/update_run.h"
#include "tests/support.h"

namespace {

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(SoakTest, ThousandRunsLeaveNoDescriptorOpen) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    testing_support::TempDir dir;
    testing_support::Store store;
    setFolder(dir.path());
    store.publish(
        {3, {{"a.dat", store.put(testing_support::pattern(70000))}, {"b", store.put("b")}}});
    const Frontend quiet{[](const std::wstring&) {}, [](Outcome) {}};
    ASSERT_EQ(updateFolder(store.baseUrl(), std::chrono::milliseconds(0), quiet),
              Outcome::succeeded);

    const std::size_t before = openDescriptors();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(updateFolder(store.baseUrl(), std::chrono::milliseconds(0), quiet),
                  Outcome::succeeded)
            << "run " << i;
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
