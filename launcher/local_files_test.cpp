/*
 * Checks path mapping, whole-file reads and the size test on real files in a temporary folder. The
 * functions find that folder through the global install folder, which the fixture sets before each
 * test.
 */
#include "launcher/local_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

class LocalFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { setFolder(dir.path()); }
    TempDir dir;
};

TEST_F(LocalFilesTest, Widen) {
    EXPECT_EQ(widen(""), L"");
    EXPECT_EQ(widen("Version 12: starting..."), L"Version 12: starting...");
    // The explicit lengths keep the zero byte from ending either string early.
    EXPECT_EQ(widen(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST_F(LocalFilesTest, LocalPathPutsTheFolderInFront) {
    ASSERT_FALSE(folder.empty());
    // Taken from the folder's own end, so the same expectations hold on Windows and Linux.
    const wchar_t separator = folder.back();
    EXPECT_TRUE(separator == L'/' || separator == L'\\');
    std::wstring sep(1, separator);
    EXPECT_EQ(localPath("data/sub/x.pak"), folder + L"data" + sep + L"sub" + sep + L"x.pak");
    EXPECT_EQ(localPath("My Docs.txt"), folder + L"My Docs.txt");
}

TEST_F(LocalFilesTest, ReadFileGivesTheBytesAsStored) {
    EXPECT_EQ(readFile(localPath("missing")), "");
    writeFile(dir / "empty", "");
    EXPECT_EQ(readFile(localPath("empty")), "");
    writeFile(dir / "crlf", "a\r\nb\r\n");
    // A read in text mode would turn each \r\n into \n on Windows.
    EXPECT_EQ(readFile(localPath("crlf")), "a\r\nb\r\n");
    const std::string binary("x\0y\0\0z", 6);
    writeFile(dir / "binary", binary);
    EXPECT_EQ(readFile(localPath("binary")), binary);
    const std::string large = testing_support::pattern(300000);
    writeFile(dir / "large", large);
    EXPECT_TRUE(readFile(localPath("large")) == large);
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(readFile(localPath("folder")), "");
}

TEST_F(LocalFilesTest, PresentComparesTheExactSize) {
    writeFile(dir / "sub/ten", "0123456789");
    EXPECT_TRUE(present("sub/ten", 10));
    EXPECT_FALSE(present("sub/ten", 9));
    EXPECT_FALSE(present("sub/ten", 11));
    // Asking for size 0 shows that a missing file is not taken for an empty one.
    EXPECT_FALSE(present("sub/missing", 0));
    EXPECT_FALSE(present("nothing/at/all", 10));
}

TEST_F(LocalFilesTest, PresentComparesAll64Bits) {
    // The low 32 bits hold 3 and the high ones 5. The wrong sizes below each change just one half,
    // so a comparison that drops either half is caught.
    const std::uint64_t size = (5ULL << 32) + 3;  // sparse: takes no real space
    { std::ofstream create(dir / "huge", std::ios::binary); }
    std::filesystem::resize_file(dir / "huge", size);
    EXPECT_TRUE(present("huge", size));
    EXPECT_FALSE(present("huge", size & 0xFFFFFFFFULL)) << "only the low half compared";
    EXPECT_FALSE(present("huge", (4ULL << 32) + 3)) << "high half ignored";
    EXPECT_FALSE(present("huge", 5ULL << 32));
}

}  // namespace
