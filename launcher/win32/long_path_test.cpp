#include "launcher/win32/long_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/file_ops.h"
#include "launcher/local_files.h"
#include "tests/support.h"

namespace {

TEST(LongPathTest, AbsolutePathsTakeTheFormWithoutALimit) {
    const struct {
        std::wstring given;
        std::wstring handed;
    } cases[] = {
        {L"C:\\Games\\mirask\\data\\a.pak", L"\\\\?\\C:\\Games\\mirask\\data\\a.pak"},
        {L"Z:\\", L"\\\\?\\Z:\\"},
        {L"\\\\server\\share\\mirask\\a", L"\\\\?\\UNC\\server\\share\\mirask\\a"},
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
        // A folder a batch file gives as %~dp0..\server.
        {L"Z:\\games\\x\\..\\server\\a.txt", L"\\\\?\\Z:\\games\\server\\a.txt"},
        {L"Z:\\games\\.\\x\\\\a.txt", L"\\\\?\\Z:\\games\\x\\a.txt"},
        {L"Z:/games/x/a.txt", L"\\\\?\\Z:\\games\\x\\a.txt"},
        {L"\\\\server\\share\\x\\..\\a", L"\\\\?\\UNC\\server\\share\\a"},
        {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(longPath(c.given), c.handed);
    // A relative path (an empty install folder, a folder given to the tool) is taken against the
    // current folder.
    const std::filesystem::path current = std::filesystem::current_path();
    EXPECT_EQ(longPath(L"data\\a.pak"), L"\\\\?\\" + (current / L"data" / L"a.pak").wstring());
}

// A long install folder and a manifest path of 200 bytes: past the classic limit of 260. Wine
// does not enforce the limit; on Windows this fails without the long form.
TEST(LongPathTest, InstallFolderPathsPastTheClassicLimitWork) {
    testing_support::TempDir dir;
    const std::filesystem::path root = dir.path() / std::string(40, 'f');
    std::filesystem::create_directories(root);
    setFolder(root);
    std::string path;
    while (path.size() < 180) path += std::string(29, 'd') + "/";
    path += std::string(200 - path.size(), 'n');
    ASSERT_GT(localPath(path).size(), 260u);

    std::wstring local = localPath(path);
    for (auto at = local.find(pathSeparator, folder.size()); at != std::wstring::npos;
         at = local.find(pathSeparator, at + 1)) {
        createDirectory(local.substr(0, at));
    }
    {
        ExclusiveFile out(local + L".part");
        ASSERT_TRUE(out.isOpen());
        ASSERT_TRUE(out.write("12345", 5));
    }
    EXPECT_EQ(replaceFile(local + L".part", local), Replaced::yes);
    EXPECT_TRUE(present(path, 5));
    EXPECT_EQ(readFile(local), "12345");
    deleteFile(local);
    EXPECT_FALSE(exists(local));
    removeEmptyFolders(folder + widen(path.substr(0, path.find('/'))));
    EXPECT_FALSE(exists(folder + widen(path.substr(0, path.find('/')))));
}

}  // namespace
