#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "launcher/file_ops.h"
#include "release/parallel.h"
#include "release/posix/child.h"
#include "release/store.h"
#include "release/test_support.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::TempDir;

// Every file under a content name holds exactly that content.
void expectContentsIntact(const fs::path& files) {
    std::vector<FolderEntry> entries;
    std::string error;
    ASSERT_TRUE(listFolder(files, entries, &error)) << error;
    for (const auto& entry : entries) {
        if (!release::isContentName(entry.name)) continue;
        std::string sha256;
        std::uint64_t size = 0;
        ASSERT_TRUE(release::hashFile(files / entry.name, sha256, size, error)) << error;
        EXPECT_EQ(sha256, entry.name) << "a damaged content under a final name";
    }
}

// 256 MiB of distinct blocks, whose copy takes a good while.
void writeBigFile(const fs::path& path) {
    std::ofstream big(path, std::ios::binary);
    std::string block = testing_support::pattern(1 << 20);
    for (int i = 0; i < 256; ++i) {
        block[0] = static_cast<char>(i);
        big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

TEST(ReleaseInterruptTest, PublishKilledMidCopyLeavesThePreviousManifestValidAndComplete) {
    TempDir root;
    const fs::path build = root / "build";
    const fs::path store = root / "store";
    writeTree(build, {{"a.txt", "one"}, {"b.txt", "two"}});
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
    const std::string previous = readWholeFile(store / "manifest.txt");

    // Large enough that its copy takes a good while: the kill lands inside it.
    writeBigFile(build / "big.bin");
    testing_support::writeFile(build / "a.txt", "one, changed");

    Child publish({"publish", arg(build), arg(store), "--version", "2"});
    ASSERT_TRUE(publish.running());
    bool copying = false;
    while (!copying && !publish.exited()) {
        std::vector<FolderEntry> entries;
        std::string error;
        listFolder(store / "files", entries, &error);
        for (const auto& entry : entries) {
            // Only the big file's copy grows past one block; whatever its name, it is under way.
            if (entry.status.size > (1u << 20)) copying = true;
        }
        if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    publish.kill();
    ASSERT_TRUE(copying) << "publish ended before it was caught copying";

    EXPECT_EQ(readWholeFile(store / "manifest.txt"), previous);
    EXPECT_FALSE(fs::exists(store / "releases" / "2.txt"));
    expectContentsIntact(store / "files");
    const Result verify = tool({"verify", arg(store)});
    EXPECT_EQ(verify.code, 0) << verify.out;
    // What the kill left is named, though players never see it.
    EXPECT_NE(verify.out.find("leftover: files/"), std::string::npos) << verify.out;

    // Published again, it completes and leaves no temporary file, nor one that a publish killed
    // while signing left.
    fs::create_directories(store / "signatures");
    testing_support::writeFile(store / "signatures" / (std::string(64, 'a') + ".tmp"), "cut");
    const Result again = tool({"publish", arg(build), arg(store), "--version", "2"});
    ASSERT_EQ(again.code, 0) << again.err;
    for (const fs::path& folder :
         {store, store / "files", store / "releases", store / "signatures"}) {
        std::vector<FolderEntry> entries;
        std::string error;
        ASSERT_TRUE(listFolder(folder, entries, &error)) << error;
        for (const auto& entry : entries) EXPECT_FALSE(entry.name.ends_with(".tmp")) << entry.name;
    }
    expectContentsIntact(store / "files");
    EXPECT_EQ(tool({"verify", arg(store)}).code, 0);
}

// Ctrl-C (or a service manager's SIGTERM) during publish: the copies under way are removed, so
// neither verify nor an upload by hand finds them, and the previous release stays whole.
TEST(ReleaseInterruptTest, PublishStoppedBySignalRemovesItsTemporaryFiles) {
    for (const int number : {SIGINT, SIGTERM}) {
        TempDir root;
        const fs::path build = root / "build";
        const fs::path store = root / "store";
        writeTree(build, {{"a.txt", "one"}});
        ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
        const std::string previous = readWholeFile(store / "manifest.txt");
        writeBigFile(build / "big.bin");
        Child publish({"publish", arg(build), arg(store), "--version", "2"});
        ASSERT_TRUE(publish.running());
        bool copying = false;
        while (!copying && !publish.exited()) {
            std::vector<FolderEntry> entries;
            std::string error;
            listFolder(store / "files", entries, &error);
            for (const auto& entry : entries) {
                if (entry.name.ends_with(".tmp") && entry.status.size > (1u << 20)) copying = true;
            }
            if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(copying) << "publish ended before it was caught copying";
        publish.signal(number);
        EXPECT_EQ(publish.wait(), 128 + number) << "it should end as the signal does";

        EXPECT_EQ(readWholeFile(store / "manifest.txt"), previous);
        const Result verify = tool({"verify", arg(store)});
        EXPECT_EQ(verify.code, 0) << verify.out;
        EXPECT_EQ(verify.out.find("leftover"), std::string::npos) << verify.out;
        for (const auto& [path, bytes] : filesOf(snapshot(store))) {
            EXPECT_FALSE(path.ends_with(".tmp")) << path << " left by signal " << number;
        }
    }
}

}  // namespace
