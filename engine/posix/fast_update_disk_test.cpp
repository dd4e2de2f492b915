// The fast build's disk-space check on a small tmpfs mounted over the install folder (needs
// root, as CI has): a stopped download's bytes already on the disk count as downloaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/fast_update.h"
#include "launcher/local_files.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::pattern;
using testing_support::readWholeFile;
using testing_support::writeFile;

using FastUpdateDiskTest = testing_support::FolderTest;

TEST_F(FastUpdateDiskTest, StoppedDownloadCountsAsDownloaded) {
    const std::string path = dir.path().string();
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=12m tmpfs " + path).c_str()), 0)
        << "cannot mount a tmpfs (needs root)";
    struct Unmount {
        std::string path;
        ~Unmount() { std::system(("umount " + path).c_str()); }
    } unmount{path};
    struct Case {
        const char* name;
        std::uint64_t size;  // of the release's one file, of which a stopped run left 7 MiB
        Outcome outcome;
    };
    // 5 MiB are free beside the 7 MiB part: the 3 MiB left of 10 fit, the 7 left of 14 do not.
    const Case cases[] = {
        {"14 MiB", 14 << 20, Outcome::updateFailed},
        {"10 MiB", 10 << 20, Outcome::succeeded},
    };
    for (const auto& c : cases) {
        const std::string content = pattern(c.size);
        store.publish({1, {{"big.pak", store.put(content)}}});
        writeFile(dir / "big.pak.part", content.substr(0, 7 << 20));
        const std::uint64_t sentBefore = store.bytesSent();
        texts.clear();
        EXPECT_EQ(updateFolder(
                      store.baseUrl(), fastRunOptions(std::chrono::milliseconds(0), nullptr),
                      {[&](const std::wstring& text) { texts.push_back(text); }, [](Outcome) {}}),
                  c.outcome)
            << c.name;
        ASSERT_FALSE(texts.empty()) << c.name;
        const std::uint64_t sent = store.bytesSent() - sentBefore;
        if (c.outcome == Outcome::updateFailed) {
            EXPECT_TRUE(texts.back().starts_with(L"Update failed: not enough disk space in " +
                                                 widen(path) + L" (need 7.0 MiB, have "))
                << c.name << ": " << std::string(texts.back().begin(), texts.back().end());
            EXPECT_FALSE(fs::exists(dir / "big.pak")) << c.name;
            EXPECT_EQ(fs::file_size(dir / "big.pak.part"), 7u << 20) << c.name;
        } else {
            EXPECT_TRUE(readWholeFile(dir / "big.pak") == content) << c.name;
            EXPECT_LT(sent, c.size - (7u << 20) + (64u << 10)) << c.name << ": not resumed";
        }
        for (const char* name : {"big.pak", "big.pak.part", "launcher-manifest.txt"}) {
            fs::remove(dir / name);
        }
    }
}

}  // namespace
