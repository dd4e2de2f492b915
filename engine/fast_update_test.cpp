// The fast build's run against the test server: the disk-space check before anything changes,
// deltas, and progress recorded while the run goes on.
#include "engine/fast_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "launcher/local_files.h"
#include "tests/support.h"
#include "update/chunks.h"

namespace {

using testing_support::randomBytes;

namespace fs = std::filesystem;
using testing_support::readWholeFile;
using testing_support::writeFile;

class FastUpdateTest : public testing_support::FolderTest {
  protected:
    Outcome runFast(RunOptions options) {
        texts.clear();
        return updateFolder(
            store.baseUrl(), options,
            {[&](const std::wstring& text) { texts.push_back(text); }, [](Outcome) {}});
    }
    Outcome runFast() { return runFast(fastRunOptions(std::chrono::milliseconds(0), nullptr)); }
};

// A release the disk cannot hold is refused before the record is marked or a file requested:
// the player sees the install folder by the name they know it by, and what it needs.
TEST_F(FastUpdateTest, ReleaseLargerThanTheDiskChangesNothing) {
    store.publish(1, {{"a.txt", "one"}});
    ASSERT_EQ(runFast(), Outcome::succeeded);
    const std::string record = readWholeFile(dir / "launcher-manifest.txt");

    // Ten of the largest files a manifest can list: 9.1 TiB, more than a test machine has.
    update::Manifest release{2, {{"a.txt", store.put("two")}}};
    for (char i = '0'; i <= '9'; ++i) {
        release.files["huge" + std::string(1, i)] = {std::string(64, i), 999999999999};
    }
    store.publish(release);
    const std::uint64_t sentBefore = store.bytesSent();
    EXPECT_EQ(runFast(), Outcome::updateFailed);
    ASSERT_FALSE(texts.empty());
    fs::path shown = dir.path();
    const std::wstring head = L"Update failed: not enough disk space in " +
                              widen(shown.make_preferred().string()) + L" (need 9.1 TiB, have ";
    EXPECT_TRUE(texts.back().starts_with(head) && texts.back().ends_with(L")") &&
                texts.back().find(L'\n') == std::wstring::npos)
        << std::string(texts.back().begin(), texts.back().end());
    EXPECT_EQ(readWholeFile(dir / "a.txt"), "one");
    EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"), record);
    EXPECT_EQ(store.requestsFor(release.files.at("a.txt").sha256), 0);
    EXPECT_EQ(store.bytesSent() - sentBefore, update::write(release).size())
        << "more than the manifest";
}

// A changed large file comes as the ranges its chunk index says are missing, not whole.
TEST_F(FastUpdateTest, ChangedLargeFileComesByDelta) {
    std::string archive = randomBytes(2 << 20, 7);
    store.publish(1, {{"data.pak", archive}});
    ASSERT_EQ(runFast(), Outcome::succeeded);
    archive.replace(archive.size() / 2, 20000, randomBytes(20000, 8));
    store.publish(2, {{"data.pak", archive}});
    const std::uint64_t sentBefore = store.bytesSent();
    ASSERT_EQ(runFast(), Outcome::succeeded);
    EXPECT_EQ(readWholeFile(dir / "data.pak"), archive);
    const std::uint64_t sent = store.bytesSent() - sentBefore;
    EXPECT_LT(sent, archive.size() / 8) << sent << " bytes for a change of 20000";
}

// The record vouches for the files in place while the run goes on, so that a window closed
// then loses only what came after it.
TEST_F(FastUpdateTest, RecordKeepsUpWithTheFilesInPlace) {
    store.publish(1, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    RunOptions options = fastRunOptions(std::chrono::milliseconds(0), nullptr);
    std::string recordDuringC;
    options.makeFetcher = [make = options.makeFetcher, &recordDuringC, this](
                              const std::string& url, const std::vector<FetchItem>& items,
                              const std::vector<std::string>& removed) {
        return std::make_unique<testing_support::WatchedFetcher>(
            make(url, items, removed), [&, this](std::size_t i) {
                // b takes longer than the span between two records.
                if (items[i].path == "b")
                    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
                if (items[i].path == "c")
                    recordDuringC = readWholeFile(dir / "launcher-manifest.txt");
            });
    };
    ASSERT_EQ(runFast(options), Outcome::succeeded);
    update::Manifest record;
    ASSERT_TRUE(update::parse(recordDuringC, record)) << recordDuringC;
    const update::Manifest release{
        1, {{"a", store.put("1")}, {"b", store.put("2")}, {"c", store.put("3")}}};
    EXPECT_EQ(record.files.at("a").sha256, release.files.at("a").sha256);
    EXPECT_EQ(record.files.at("b").sha256, release.files.at("b").sha256);
    EXPECT_NE(record.files.at("c").sha256, release.files.at("c").sha256);
}

}  // namespace
