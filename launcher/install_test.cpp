/*
 * Installs content from a test store into the fixture's folder and compares the returned Failure,
 * the error text and the files on disk with what launcher/install.h promises. Putting content in
 * the store yields the manifest entry that install() is then given. Where something already stands
 * at the target, the failing tests also check that it survived and that no temporary file stayed
 * behind.
 */
#include "launcher/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/local_files.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::pattern;
using testing_support::readWholeFile;
using testing_support::Store;
using testing_support::TempDir;
using testing_support::writeFile;

class InstallTest : public testing_support::FolderTest {
  protected:
    // Leaves no NAME.part anywhere in the folder.
    void expectNoPartFiles() {
        // Looks at folders as well as files, so a directory named like a temporary file would also
        // fail here.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        }
    }
};

TEST_F(InstallTest, InstallsVerifiedContent) {
    const std::string content = pattern(200000);
    const update::File file = store.put(content);
    std::string error = "untouched";

    // The folders a and a/b are not made by the test; download() creates them on the way to the
    // target.
    ASSERT_EQ(install(store.baseUrl(), "a/b/game.dat", file, error), Failure::none) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(readWholeFile(dir / "a/b/game.dat") == content);

    // Replaces an existing file and overwrites a left-over temporary file from its start.
    const std::string next = "new content";
    // Much longer than the 11 bytes to come. The digest is taken from the received bytes, not from
    // the file, so old bytes left at the end would pass install() and show only in the content
    // comparison below.
    writeFile(dir / "a/b/game.dat.part", pattern(300000));
    ASSERT_EQ(install(store.baseUrl(), "a/b/game.dat", store.put(next), error), Failure::none)
        << error;
    EXPECT_EQ(readWholeFile(dir / "a/b/game.dat"), next);
    expectNoPartFiles();
}

TEST_F(InstallTest, EmptyFileWithTheDigestOfNoInput) {
    const update::File empty = store.put("");
    EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string error;
    // An empty body never reaches the sink. The file exists all the same because download() opens
    // it before the transfer starts.
    ASSERT_EQ(install(store.baseUrl(), "empty.txt", empty, error), Failure::none) << error;
    EXPECT_TRUE(fs::is_regular_file(dir / "empty.txt"));
    EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
}

TEST_F(InstallTest, RefusedDownloadsLeaveTheOldFile) {
    const std::string content = pattern(100000);
    const update::File file = store.put(content);
    const std::string url = store.baseUrl() + "files/" + file.sha256;

    struct Case {
        const char* name;
        std::string served;  // what the server sends for the entry's digest
        update::File entry;
        std::string expected;
        Failure failure;
    };
    std::string otherContent = content;
    // One flipped bit keeps the size at 100000, so only the digest can tell the difference.
    otherContent[50000] ^= 1;
    const update::File missing{std::string(64, 'f'), 10};
    // A short body is a complete download whose 99999 bytes miss the entry's size, hence damaged.
    // A long one is stopped by the sink at byte 100001, before that chunk is written, hence
    // downloadFailed.
    const std::vector<Case> cases = {
        {"one byte short", content.substr(1), file, "data/old.dat arrived damaged",
         Failure::damaged},
        {"one byte long", content + "x", file, "download of " + url + " stopped",
         Failure::downloadFailed},
        {"same size, other content", otherContent, file, "data/old.dat arrived damaged",
         Failure::damaged},
        {"not in the store", "", missing,
         store.baseUrl() + "files/" + missing.sha256 + " answered 404", Failure::downloadFailed},
    };
    for (const auto& c : cases) {
        writeFile(dir / "data/old.dat", "old content");
        // The entry missing from the store is left out, or its request would not be answered with
        // 404.
        if (c.entry == file) store.putAs(file.sha256, c.served);
        std::string error = "previous";
        EXPECT_EQ(install(store.baseUrl(), "data/old.dat", c.entry, error), c.failure) << c.name;
        EXPECT_EQ(error, c.expected) << c.name;
        EXPECT_EQ(readWholeFile(dir / "data/old.dat"), "old content") << c.name;
        expectNoPartFiles();
    }
}

TEST_F(InstallTest, TemporaryFileThatCannotBeMade) {
    // A directory where the temporary file must go.
    fs::create_directories(dir / "x.dat.part/inner");
    std::string error;
    // The temporary file is opened ahead of the request, so this failure comes before anything is
    // downloaded.
    EXPECT_EQ(install(store.baseUrl(), "x.dat", store.put("abc"), error), Failure::cannotWrite);
    EXPECT_EQ(error, "cannot write x.dat");
}

TEST_F(InstallTest, TargetThatCannotBeReplaced) {
    // A non-empty directory stands where the file goes.
    writeFile(dir / "x.dat/inner", "keep");
    std::string error;
    // The download itself succeeds here; it is putInPlace() that fails and has to delete the
    // temporary file.
    EXPECT_EQ(install(store.baseUrl(), "x.dat", store.put("abc"), error), Failure::cannotReplace);
    // Windows refuses the move with "access denied", as for a file in use: a folder is not.
    EXPECT_EQ(error, "cannot replace x.dat");
    EXPECT_EQ(readWholeFile(dir / "x.dat/inner"), "keep");
    expectNoPartFiles();
}

TEST_F(InstallTest, EqualDigestsShareOneUrl) {
    const update::File file = store.put("shared");
    std::string error;
    ASSERT_EQ(install(store.baseUrl(), "one.txt", file, error), Failure::none) << error;
    ASSERT_EQ(install(store.baseUrl(), "two.txt", file, error), Failure::none) << error;
    // The URL is built from the digest alone, and nothing is kept between calls, so the second
    // install asks again.
    EXPECT_EQ(store.requestsFor(file.sha256), 2);
}

}  // namespace
