// Install folders that cannot take what the run writes: read-only, or full. Root ignores
// permission bits, so the folder is a read-only bind mount or a small tmpfs mounted over it
// (this needs root, as CI has).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/local_files.h"
#include "launcher/update_run.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWholeFile;

class ReadOnlyFolderTest : public testing_support::FolderTest {
  protected:
    void SetUp() override {
        FolderTest::SetUp();
        release = {1, {{"a", store.put("1")}}};
        store.publish(release);
        ASSERT_EQ(run(), Outcome::succeeded);
    }
    void TearDown() override {
        if (mounted) std::system(("umount " + dir.path().string()).c_str());
    }

    void makeReadOnly() {
        const std::string path = dir.path().string();
        mounted = std::system(("mount --bind " + path + " " + path).c_str()) == 0;
        ASSERT_TRUE(mounted) << "cannot bind-mount (needs root)";
        ASSERT_EQ(std::system(("mount -o remount,bind,ro " + path).c_str()), 0);
        std::FILE* probe = std::fopen((dir / "probe").c_str(), "w");
        const bool writable = probe != nullptr;  // the pointer is not looked at once closed
        if (probe) std::fclose(probe);
        ASSERT_FALSE(writable) << "the folder is still writable";
    }

    Outcome run() { return FolderTest::run(store.baseUrl()); }

    update::Manifest release;
    bool mounted = false;
};

TEST_F(ReadOnlyFolderTest, RecordThatCannotBeWrittenLeavesTheOutcome) {
    release.version = 2;
    store.publish(release);
    makeReadOnly();
    EXPECT_EQ(run(), Outcome::succeeded);
    EXPECT_EQ(texts.back(), L"Version 2: starting...");
    EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"),
              "version 1\nfile " + release.files.at("a").sha256 + " 1 a\n");
}

// A file to download: the record cannot be marked first, so nothing changes and the run ends
// as a failed check.
TEST_F(ReadOnlyFolderTest, FileThatCannotBeWrittenChangesNothing) {
    const std::string record = readWholeFile(dir / "launcher-manifest.txt");
    release.files["b"] = store.put("2");
    store.publish(release);
    makeReadOnly();
    EXPECT_EQ(run(), Outcome::checkFailedNothingInstalled);
    EXPECT_EQ(texts.back(),
              L"cannot replace launcher-manifest.txt\nNothing installed yet: try again later.");
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"), record);
}

// A tmpfs of 1 MiB holding the installed release: the next content does not fit.
using DiskFullTest = testing_support::FolderTest;

TEST_F(DiskFullTest, DownloadThatDoesNotFitLeavesTheOldFile) {
    const std::string path = dir.path().string();
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m tmpfs " + path).c_str()), 0)
        << "cannot mount a tmpfs (needs root)";
    struct Unmount {
        std::string path;
        ~Unmount() { std::system(("umount " + path).c_str()); }
    } unmount{path};
    store.publish({1, {{"big.pak", store.put(testing_support::pattern(600000))}}});
    EXPECT_EQ(run(store.baseUrl()), Outcome::succeeded);
    const std::string record = readWholeFile(dir / "launcher-manifest.txt");

    const update::File next = store.put(std::string(600000, 'x'));
    store.publish({2, {{"big.pak", next}}});
    EXPECT_EQ(run(store.baseUrl()), Outcome::updateFailed);
    EXPECT_EQ(texts.back(), L"Update failed: download of " +
                                widen(store.baseUrl() + "files/" + next.sha256) + L" stopped");
    EXPECT_TRUE(readWholeFile(dir / "big.pak") == testing_support::pattern(600000));
    EXPECT_FALSE(fs::exists(dir / "big.pak.part"));
    EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"), record);
}

}  // namespace
