// The file layer's contract, held on every platform (natively and under Wine): one file replaced,
// a batch flushed then moved, reasons that name the path as it was given, and folders that are
// long, reached through "..", or named with bytes beyond ASCII.
#include "launcher/file_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/local_files.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWholeFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Writes `content` to `path` through ExclusiveFile, closed.
void writeExclusive(const fs::path& path, const std::string& content) {
    ExclusiveFile out(localOf(path));
    ASSERT_TRUE(out.isOpen()) << utf8(path);
    ASSERT_TRUE(out.write(content.data(), content.size()));
    ASSERT_TRUE(out.close());
}

// The folders every case runs in: plain, past the classic 260-character limit, reached through
// ".." and a doubled separator, and named beyond ASCII (on Linux also with a byte that is not
// UTF-8, which a conversion through UTF-8 would change).
std::vector<fs::path> folders(const fs::path& root) {
    std::vector<fs::path> result = {root / "plain"};
    fs::path deep = root;
    while (deep.native().size() < 300) deep /= std::string(40, 'd');
    result.push_back(deep);
    fs::create_directories(root / "sub");
    fs::path dotted = root;
    dotted += fs::path::string_type(2, fs::path::preferred_separator);
    dotted += "sub";
    result.push_back(dotted / ".." / "dotted");
    result.push_back(root / fs::path(u8"jos\u00e9 \u5b58\u6863"));
    if (pathSeparator == L'/') result.push_back(root / fs::path(std::string("not utf-8 \xff")));
    return result;
}

TEST(FileLayerTest, ReplaceAndBatchInEveryKindOfFolder) {
    TempDir root;
    for (const fs::path& dir : folders(root.path())) {
        SCOPED_TRACE(utf8(dir));
        ASSERT_TRUE(fs::create_directories(dir) || fs::is_directory(dir));
        const std::wstring local = localOf(dir);
        // The launcher's paths and the tool's name the same files, byte for byte.
        setFolder(dir);
        EXPECT_EQ(localPath("x"), localOf(dir / "x"));
        {
            ExclusiveFile out(localPath("x"));
            ASSERT_TRUE(out.isOpen());
        }
        EXPECT_TRUE(fs::is_regular_file(dir / "x"));
        deleteFile(localPath("x"));
        EXPECT_FALSE(fs::exists(dir / "x"));

        // One file over an older one.
        writeFile(dir / "one", "old");
        writeExclusive(dir / "one.part", "new");
        std::string reason;
        EXPECT_EQ(replaceFile(localOf(dir / "one.part"), localOf(dir / "one"), &reason),
                  Replaced::yes)
            << reason;
        EXPECT_EQ(readWholeFile(dir / "one"), "new");
        EXPECT_FALSE(fs::exists(dir / "one.part"));

        // A batch: written and closed, flushed in one call, then moved and the folder synced.
        std::vector<std::wstring> written;
        for (const char* name : {"a", "b", "c"}) {
            writeExclusive(dir / (std::string(name) + ".tmp"), name);
            written.push_back(localOf(dir / (std::string(name) + ".tmp")));
        }
        ASSERT_TRUE(flushWritten(local, written, &reason)) << reason;
        for (const char* name : {"a", "b", "c"}) {
            EXPECT_EQ(
                moveFile(localOf(dir / (std::string(name) + ".tmp")), localOf(dir / name), &reason),
                Replaced::yes)
                << reason;
        }
        syncFolder(local);
        for (const char* name : {"a", "b", "c"}) EXPECT_EQ(readWholeFile(dir / name), name);

        // A new name only where none is.
        writeExclusive(dir / "key.tmp", "key");
        EXPECT_EQ(placeNew(localOf(dir / "key.tmp"), localOf(dir / "key")), Placed::yes);
        writeExclusive(dir / "key.tmp", "other");
        EXPECT_EQ(placeNew(localOf(dir / "key.tmp"), localOf(dir / "key")), Placed::taken);
        EXPECT_EQ(readWholeFile(dir / "key"), "key");

        // The tool's reading side sees the same names and bytes.
        std::vector<FolderEntry> entries;
        ASSERT_TRUE(listFolder(dir, entries, &reason)) << reason;
        EXPECT_EQ(entries.size(), 6u) << "one, a, b, c, key, key.tmp";
        EXPECT_EQ(fileStatus(dir / "one").kind, Kind::file);
        EXPECT_EQ(fileStatus(dir / "one").size, 3u);
        EXPECT_EQ(targetStatus(dir).kind, Kind::folder);
        FileReader reader;
        ASSERT_TRUE(reader.open(dir / "b", &reason)) << reason;
        char byte = 0;
        std::size_t count = 0;
        ASSERT_TRUE(reader.read(&byte, 1, count, &reason)) << reason;
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(byte, 'b');
    }
}

// Every reason is one line naming the path as the caller gave it, never in the system's long
// form.
TEST(FileLayerTest, ReasonsNameThePathAsGiven) {
    TempDir root;
    const fs::path missing = root / "missing" / "x";
    writeFile(root / "full/mine.txt", "mine");  // a folder the move cannot replace
    writeExclusive(root / "new", "new");

    struct Case {
        const char* what;
        std::function<bool(std::string*)> call;
        std::string head;  // how the reason begins
    };
    const std::vector<Case> cases = {
        {"open in a missing folder",
         [&](std::string* reason) { return ExclusiveFile().open(localOf(missing), reason); },
         "cannot write " + utf8(missing) + ": "},
        {"replace a folder",
         [&](std::string* reason) {
             return replaceFile(localOf(root / "new"), localOf(root / "full"), reason) ==
                    Replaced::yes;
         },
         "cannot replace " + utf8(root / "full") + ": "},
        {"move a missing file",
         [&](std::string* reason) {
             return moveFile(localOf(missing), localOf(root / "y"), reason) == Replaced::yes;
         },
         "cannot replace " + utf8(root / "y") + ": "},
        {"list a missing folder",
         [&](std::string* reason) {
             std::vector<FolderEntry> entries;
             return listFolder(missing, entries, reason);
         },
         "cannot list " + utf8(missing) + ": "},
        {"read a missing file",
         [&](std::string* reason) { return FileReader().open(missing, reason); },
         "cannot read " + utf8(missing) + ": "},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_FALSE(c.call(&reason)) << c.what;
        EXPECT_TRUE(reason.starts_with(c.head)) << c.what << ": " << reason;
        EXPECT_GT(reason.size(), c.head.size()) << c.what << ": the platform's words follow";
        EXPECT_EQ(reason.find('\n'), std::string::npos) << c.what << ": " << reason;
        EXPECT_EQ(reason.find("\\\\?\\"), std::string::npos) << c.what << ": " << reason;
        EXPECT_FALSE(c.call(nullptr)) << c.what << ": the same result without a reason";
    }
    EXPECT_EQ(readWholeFile(root / "full/mine.txt"), "mine");
}

}  // namespace
