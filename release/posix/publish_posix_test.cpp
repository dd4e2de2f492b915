// Refusals whose build folders only a case-sensitive POSIX file system can hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "release/test_support.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::TempDir;

TEST(ReleasePublishPosixTest, RefusalsLeaveTheStoreUntouched) {
    TempDir root;
    const fs::path store = root / "store";
    writeTree(root / "first", {{"a.txt", "one"}});
    ASSERT_EQ(tool({"publish", arg(root / "first"), arg(store), "--version", "1"}).code, 0);

    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::function<void(const fs::path&)> prepare;  // makes what a file table cannot
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         {{"target.txt", "1"}},
         [](const fs::path& build) { fs::create_symlink("target.txt", build / "link.txt"); },
         {"refused: link.txt: is a symbolic link"}},
        {"link to a folder",
         {{"a", "1"}},
         [](const fs::path& build) { fs::create_directory_symlink("/etc", build / "etc"); },
         {"refused: etc: is a symbolic link"}},
        {"named pipe",
         {{"a", "1"}},
         [](const fs::path& build) { ASSERT_EQ(mkfifo((build / "pipe").c_str(), 0600), 0); },
         {"refused: pipe: is not a regular file (a device, pipe or socket)"}},
        {"names equal ignoring case",
         {{"Data/Map.bin", "1"}, {"data/map.BIN", "2"}},
         nullptr,
         {"refused: data/map.BIN: has the name of Data/Map.bin ignoring letter case"}},
        {"folder named like a file ignoring case",
         {{"Sounds", "1"}, {"sounds/a.ogg", "2"}},
         nullptr,
         {"refused: sounds/a.ogg: its folder sounds has the name of the file Sounds ignoring "
          "letter case"}},
        {"windows devices",
         {{"aux.txt", "1"}, {"sub/COM1", "2"}, {"Nul", "3"}, {"com10", "ok"}},
         nullptr,
         {"refused: Nul: names a windows device", "refused: aux.txt: names a windows device",
          "refused: sub/COM1: names a windows device", "nothing published (3 problems)"}},
        {"unsafe names",
         {{"caf\xC3\xA9.txt", "1"}, {"ends in dot.", "2"}, {"ends in space ", "3"}},
         nullptr,
         {"refused: caf\xC3\xA9.txt: has the character byte 0xC3 (only letters, digits, space, "
          "'-', '.' and '_' are allowed)",
          "refused: ends in dot.: has a component ending in '.' (ends in dot.)",
          "refused: ends in space : has a component ending in a space"}},
        {"path longer than 200 bytes",
         {{std::string(100, 'a') + "/" + std::string(100, 'b'), "1"}},
         nullptr,
         {"refused: " + std::string(100, 'a') + "/" + std::string(100, 'b') +
          ": is 201 bytes long (at most 200)"}},
        {"file larger than a manifest can list",
         {{"a", "1"}},
         [](const fs::path& build) {
             std::ofstream(build / "huge").close();
             fs::resize_file(build / "huge", 1000000000000ULL);  // sparse
         },
         {"refused: huge: is larger than 999999999999 bytes, the most a manifest can list"}},
        {"manifest the launcher could not read",
         {},
         [](const fs::path& build) {
             // 3900 lines of about 270 bytes: over 1 MiB.
             const std::string folder(155, 'd');
             for (int i = 0; i < 3900; ++i) {
                 testing_support::writeFile(
                     build / folder / (std::string(40, 'f') + std::to_string(i)), "");
             }
         },
         {"refused: the manifest would be 1063600 bytes (1.0 MiB); the launcher reads "
          "manifests below 1048576 bytes"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path build = root / "builds" / std::to_string(i);
        fs::create_directories(build);
        writeTree(build, cases[i].files);
        if (cases[i].prepare) cases[i].prepare(build);
        expectRefusedUntouched(cases[i].name, build, store, {"--version", "2"}, cases[i].expected);
    }
}

}  // namespace
