// What only a POSIX system shows: build folders that only a case-sensitive file system can
// hold, names with control characters, links to folders as operands, execute permissions and a
// read-only store (a bind mount: root ignores permission bits, as CI runs).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "release/test_support.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::TempDir;

// A file system mounted over `path` for one test (mount needs root, as CI has): `options` are
// mount's, such as "-t tmpfs -o size=2m tmpfs" or "--bind PATH"; unmounted when it goes.
struct Mount {
    Mount(const std::string& path, const std::string& options) : path(path) {
        mounted = std::system(("mount " + options + " '" + path + "'").c_str()) == 0;
    }
    ~Mount() {
        if (mounted) std::system(("umount '" + path + "'").c_str());
    }
    // Makes a bind mount read-only.
    bool readOnly() const {
        return std::system(("mount -o remount,bind,ro '" + path + "'").c_str()) == 0;
    }
    std::string path;
    bool mounted = false;
};

// A build file that cannot be read turns up only while the files are copied into the store: the
// refusal takes back the copies, the folders and the lock file, so a store is as it was, and a
// new one is not there at all. Root reads everything, so the tool runs as nobody.
TEST(ReleasePublishPosixTest, UnreadableFileLeavesNoTrace) {
    TempDir root;
    writeTree(root / "old", {{"x.txt", "x"}});
    ASSERT_EQ(tool({"publish", arg(root / "old"), arg(root / "store"), "--version", "1"}).code, 0);
    writeTree(root / "build", {{"a.txt", "one"}, {"sub/b.txt", "two"}, {"z.txt", "three"}});
    ASSERT_EQ(std::system(("chmod -R a+rwX '" + root.path().string() + "'").c_str()), 0);
    fs::permissions(root / "build" / "sub" / "b.txt", fs::perms::none);
    const auto before = snapshot(root / "store");

    for (const char* store : {"store", "new store"}) {
        const std::string command = "cd '" + root.path().string() +
                                    "' && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                    MIRASK_RELEASE_EXE + " publish build '" + store +
                                    "' --version 2 >out 2>err";
        const int status = std::system(command.c_str());
        EXPECT_EQ(WEXITSTATUS(status), 1) << store;
        const std::string err = testing_support::readWholeFile(root / "err");
        EXPECT_NE(err.find("refused: cannot read build/sub/b.txt: Permission denied\n"),
                  std::string::npos)
            << err;
    }
    EXPECT_TRUE(snapshot(root / "store") == before);
    EXPECT_FALSE(fs::exists(root / "new store"));
}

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
         {"refused: Sounds: is a folder of sounds/a.ogg", "nothing published (1 problem)"}},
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

namespace {

// True when `text` holds a control byte other than the LF that ends each line.
bool hasControl(const std::string& text) {
    for (char c : text) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) return true;
    }
    return false;
}

// A name with a newline once printed a fake "published" line, and escape codes reached the
// terminal: every message shows such names escaped, each on its one line.
TEST(ReleasePosixTest, ControlCharactersInNamesAreShownEscaped) {
    TempDir root;
    const fs::path store = root / "store";
    writeTree(root / "first", {{"a.txt", "one"}});
    ASSERT_EQ(tool({"publish", arg(root / "first"), arg(store), "--version", "1"}).code, 0);
    const std::string fake = "evil\npublished version 9: 1 file, 1 byte; 1 new content, 1 byte";
    writeTree(root / "build", {{"ok.txt", "1"}, {fake, "2"}, {"esc\x1b[2Jclear", "3"}});
    fs::create_directories(root / "with empty" / "bell\a");
    writeTree(root / "with empty", {{"ok.txt", "1"}});
    const std::string hash(64, 'a');
    testing_support::writeFile(root / "bad.txt",
                               "version 1\nfile " + hash + " 1 red\x1b[31mtext\n");
    const std::string allowed = " (only letters, digits, space, '-', '.' and '_' are allowed)";

    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string line;  // a whole line of standard output or error
    };
    const std::vector<Case> cases = {
        {{"publish", arg(root / "build"), arg(store), "--version", "2"},
         1,
         "refused: evil\\npublished version 9: 1 file, 1 byte; 1 new content, 1 byte: has the "
         "character byte 0x0A" +
             allowed},
        {{"publish", arg(root / "build"), arg(store), "--version", "2"},
         1,
         "refused: esc\\x1b[2Jclear: has the character byte 0x1B" + allowed},
        {{"publish", arg(root / "with empty"), arg(store), "--version", "2"},
         0,
         "left out bell\\x07/: a folder without files (a manifest lists files only)"},
        {{"lint", arg(root / "bad.txt")},
         1,
         arg(root / "bad.txt") +
             ": line 2: has an unsafe path: red\\x1b[31mtext has the "
             "character byte 0x1B" +
             allowed},
        {{"verify", arg(root / "no\nstore")}, 1, arg(root / "no") + "\\nstore does not exist"},
        {{"prune", arg(root / "no\x1b[Kstore")},
         1,
         arg(root / "no") + "\\x1b[Kstore does not exist; nothing pruned"},
        {{"sync",
          "ftp://host/\xC2\x9B"
          "2J/",
          arg(root / "dir")},  // CSI as a C1 control
         2,
         "mirask-release sync: BASE_URL ftp://host/\\xc2\\x9b2J/ is not an http:// or https:// "
         "URL"},
        {{"sync", "http\x1b://host/", arg(root / "dir")},
         2,
         "mirask-release sync: BASE_URL http\\x1b://host/ is not an http:// or https:// URL"},
        {{"frob\x1b[2J"},
         2,
         "mirask-release: unknown command frob\\x1b[2J (try 'mirask-release --help')"},
        {{"verify", "--x\ny"}, 2, "mirask-release verify: unknown option --x\\ny"},
        {{"diff", arg(root / "no\tfile"), arg(root / "bad.txt")},
         1,
         "cannot read " + arg(root / "no") + "\\tfile: No such file or directory"},
        {{"diff", arg(root / "bad.txt"), arg(root / "a\rb")},
         1,
         arg(root / "bad.txt") + " is not a valid manifest (mirask-release lint names the line)"},
    };
    for (const auto& c : cases) {
        const Result run = tool(c.arguments);
        EXPECT_EQ(run.code, c.code) << c.line;
        EXPECT_FALSE(hasControl(run.out)) << "raw control byte in: " << run.out;
        EXPECT_FALSE(hasControl(run.err)) << "raw control byte in: " << run.err;
        const auto all = lines(run.out + run.err);
        EXPECT_NE(std::find(all.begin(), all.end(), c.line), all.end()) << c.line << "\nnot in:\n"
                                                                        << run.out << run.err;
        for (const auto& line : all) {
            EXPECT_TRUE(c.code == 0 || !line.starts_with("published")) << "a fake line: " << line;
        }
    }
}

// Folder operands that are links to folders are followed; links inside a build stay refused
// (ReleasePublishPosixTest above).
TEST(ReleasePosixTest, FolderOperandsThatAreLinksToFoldersAreFollowed) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    TempDir root;
    writeTree(root / "real build", {{"a.txt", "one"}, {"sub/b.txt", "two"}});
    fs::create_directories(root / "real store");
    fs::create_directories(root / "real dir");
    fs::create_directory_symlink(root / "real build", root / "build");
    fs::create_directory_symlink(root / "real store", root / "store");
    fs::create_directory_symlink(root / "real dir", root / "dir");
    testing_support::Store served;
    ASSERT_EQ(tool({"publish", arg(root / "real build"), arg(served.dir()), "--version", "1"}).code,
              0);

    const std::vector<std::vector<std::string>> cases = {
        {"publish", arg(root / "build"), arg(root / "store"), "--version", "1"},
        {"verify", arg(root / "store")},
        {"diff", arg(root / "store"), arg(root / "store")},
        {"prune", arg(root / "store"), "--dry-run"},
        {"prune", arg(root / "store")},
        {"sync", served.baseUrl(), arg(root / "dir")},
    };
    for (const auto& arguments : cases) {
        const Result run = tool(arguments);
        EXPECT_EQ(run.code, 0) << arguments[0] << "\n" << run.out << run.err;
    }
    EXPECT_TRUE(fs::is_regular_file(root / "real store" / "manifest.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "store")) << "the link was replaced";
    EXPECT_EQ(testing_support::readWholeFile(root / "real dir" / "sub" / "b.txt"), "two");
}

// A manifest has no modes: sync gives the programs it installs (an ELF header or "#!" at the
// start) their execute permission, with --verify also those already in place, and nothing else.
TEST(ReleasePosixTest, SyncMakesProgramsExecutable) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    TempDir root;
    testing_support::Store served;
    const std::string elf = std::string(
                                "\x7F"
                                "ELF\x02\x01\x01",
                                7) +
                            std::string(50, '\0');
    const std::map<std::string, std::string> build = {
        {"server/run.sh", "#!/bin/sh\necho started\n"},
        {"server/game-server", elf},
        {"data/readme.txt", "#not a program"},
        {"data/three bytes",
         "\x7F"
         "EL"},
        {"data/later", "x#!/bin/sh\n"},
        {"data/empty", ""},
        {"data/one", "#"},
    };
    writeTree(root / "build", build);
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(served.dir()), "--version", "1"}).code, 0);
    const fs::path dir = root / "dir";

    const Result run = tool({"sync", served.baseUrl(), arg(dir)});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(
        run.out.ends_with("Version 1: starting...\n"
                          "made executable: server/game-server\n"
                          "made executable: server/run.sh\n"))
        << run.out;
    auto mode = [&](const std::string& path) {
        struct stat info {};
        stat((dir / path).c_str(), &info);
        return info.st_mode & 0777;
    };
    for (const auto& [path, content] : build) {
        const bool program = path.starts_with("server/");
        EXPECT_EQ(mode(path) & 0111, program ? 0111u : 0u) << path << std::oct << " " << mode(path);
        EXPECT_EQ(mode(path) & 0444, 0444u) << path;
    }
    const std::string output = (root / "output").string();
    EXPECT_EQ(std::system(((dir / "server" / "run.sh").string() + " > " + output).c_str()), 0);
    EXPECT_EQ(testing_support::readWholeFile(output), "started\n");

    // A program already in place that lost its permission: a plain sync has nothing to do and
    // reads no file; with --verify it gets its permission back, with nothing downloaded.
    ASSERT_EQ(chmod((dir / "server" / "run.sh").c_str(), 0644), 0);
    EXPECT_EQ(tool({"sync", served.baseUrl(), arg(dir)}).out,
              "Checking for updates...\nVersion 1: starting...\n");
    EXPECT_EQ(mode("server/run.sh"), 0644u);
    const Result again = tool({"sync", served.baseUrl(), arg(dir), "--verify"});
    EXPECT_EQ(again.code, 0);
    EXPECT_TRUE(
        again.out.ends_with("Checking for updates...\nVersion 1: starting...\n"
                            "made executable: server/run.sh\n"))
        << again.out;
    EXPECT_EQ(mode("server/run.sh"), 0755u);
    // Nothing to change: nothing said.
    EXPECT_EQ(tool({"sync", served.baseUrl(), arg(dir)}).out,
              "Checking for updates...\nVersion 1: starting...\n");
}

// An install folder that cannot be written: the launcher's text names the file, sync adds why.
TEST(ReleasePosixTest, SyncSaysWhyItCannotWriteTheFolder) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    TempDir root;
    testing_support::Store served;
    writeTree(root / "build", {{"a", "1"}});
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(served.dir()), "--version", "1"}).code, 0);
    const fs::path dir = root / "dir";
    ASSERT_EQ(tool({"sync", served.baseUrl(), arg(dir)}).code, 0);
    writeTree(root / "build", {{"b", "2"}});
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(served.dir()), "--version", "2"}).code, 0);

    const std::string path = dir.string();
    const Mount mount(path, "--bind '" + path + "'");
    ASSERT_TRUE(mount.mounted) << "cannot bind-mount (needs root)";
    ASSERT_TRUE(mount.readOnly());

    // No file changes before the record can be marked, so the record is what fails.
    const Result run = tool({"sync", served.baseUrl(), arg(dir)});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(
        run.out.ends_with("\ncannot replace launcher-manifest.txt\n"
                          "Nothing installed yet: try again later.\n"))
        << run.out;
    EXPECT_EQ(run.err, "sync: cannot write in " + arg(dir) + ": Read-only file system\n");
}

// A store on a disk too small for the build (a 2 MiB tmpfs, which needs root as CI has): refused
// before a byte is written, with what it needs and what there is.
TEST(ReleasePosixTest, PublishToAFullDiskSaysSoBeforeWriting) {
    TempDir root;
    const fs::path store = root / "store";
    fs::create_directories(store);
    const std::string path = store.string();
    const Mount mount(path, "-t tmpfs -o size=2m tmpfs");
    ASSERT_TRUE(mount.mounted) << "cannot mount a tmpfs (needs root)";
    writeTree(root / "small", {{"a.txt", "one"}});
    ASSERT_EQ(tool({"publish", arg(root / "small"), arg(store), "--version", "1"}).code, 0);
    writeTree(root / "build", {{"big.bin", testing_support::pattern(3 << 20)}});
    const auto before = snapshot(store);
    const Result full = tool({"publish", arg(root / "build"), arg(store), "--version", "2"});
    EXPECT_EQ(full.code, 1);
    EXPECT_EQ(full.err.find("refused: not enough disk space in " + path + " (need 3.0 MiB, have "),
              0u)
        << full.err;
    EXPECT_TRUE(snapshot(store) == before) << "a refused publish changed the store";
}

// An install folder on a disk too small for the downloads (a 2 MiB tmpfs): sync stops before
// the first download, the folder as it was, and says what it needs.
TEST(ReleasePosixTest, SyncToAFullDiskStopsBeforeTheFirstDownload) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    TempDir root;
    testing_support::Store served;
    writeTree(root / "build", {{"a.txt", "one"}});
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(served.dir()), "--version", "1"}).code, 0);
    const fs::path dir = root / "dir";
    fs::create_directories(dir);
    const std::string path = dir.string();
    const Mount mount(path, "-t tmpfs -o size=2m tmpfs");
    ASSERT_TRUE(mount.mounted) << "cannot mount a tmpfs (needs root)";
    ASSERT_EQ(tool({"sync", served.baseUrl(), arg(dir)}).code, 0);
    writeTree(root / "build", {{"big.bin", testing_support::pattern(3 << 20)}});
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(served.dir()), "--version", "2"}).code, 0);
    const auto before = snapshot(dir);
    const Result full = tool({"sync", served.baseUrl(), arg(dir)});
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.out.find("\nUpdate failed: not enough disk space in " + path +
                            " (need 3.0 MiB, have "),
              std::string::npos)
        << full.out;
    EXPECT_EQ(full.err, "");
    EXPECT_TRUE(snapshot(dir) == before) << "a sync that stopped changed the folder";
}

// prune --dry-run changes nothing, so a read-only store is no obstacle; a real prune there
// fails at its lock and deletes nothing.
TEST(ReleasePosixTest, PruneDryRunWorksOnAReadOnlyStore) {
    TempDir root;
    const fs::path store = root / "store";
    writeTree(root / "build", {{"a", "1"}});
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store), "--version", "1"}).code, 0);
    testing_support::writeFile(store / "files" / testing_support::sha256Of("orphan"), "orphan");
    const std::string path = store.string();
    const Mount mount(path, "--bind '" + path + "'");
    ASSERT_TRUE(mount.mounted) << "cannot bind-mount (needs root)";
    ASSERT_TRUE(mount.readOnly());
    ASSERT_NE(access(path.c_str(), W_OK), 0) << "the store is still writable";

    const auto before = snapshot(store);
    const Result dryRun = tool({"prune", arg(store), "--dry-run"});
    EXPECT_EQ(dryRun.code, 0) << dryRun.err;
    EXPECT_EQ(dryRun.out, "would delete files/" + testing_support::sha256Of("orphan") +
                              " (6 bytes)\nwould free 1 content, 6 bytes; kept 1 content "
                              "referenced by manifest.txt and 1 release\n");
    const Result prune = tool({"prune", arg(store)});
    EXPECT_EQ(prune.code, 1);
    EXPECT_EQ(prune.err, "cannot lock " + arg(store / "mirask-release.lock") +
                             ": Read-only file system; nothing pruned\n");
    EXPECT_TRUE(snapshot(store) == before);
}

// A content that cannot be deleted (files/ mounted read-only) is named on the error stream and
// fails the prune, which still deletes what it can.
TEST(ReleasePosixTest, PruneNamesWhatItCannotDelete) {
    TempDir root;
    const fs::path store = root / "store";
    writeTree(root / "build", {{"a", "1"}});
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store), "--version", "1"}).code, 0);
    const std::string orphan = testing_support::sha256Of("orphan");
    testing_support::writeFile(store / "files" / orphan, "orphan");
    testing_support::writeFile(store / "indexes" / orphan, "index");
    const std::string files = (store / "files").string();
    const Mount mount(files, "--bind '" + files + "'");
    ASSERT_TRUE(mount.mounted) << "cannot bind-mount (needs root)";
    ASSERT_TRUE(mount.readOnly());

    const Result prune = tool({"prune", arg(store)});
    EXPECT_EQ(prune.code, 1);
    EXPECT_EQ(prune.err, "cannot delete files/" + orphan + ": Read-only file system\n");
    EXPECT_EQ(prune.out, "deleted indexes/" + orphan +
                             " (the chunk index of a content not kept)\nfreed 0 contents, 0 "
                             "bytes; kept 1 content referenced by manifest.txt and 1 release\n");
    EXPECT_TRUE(fs::exists(store / "files" / orphan));
    EXPECT_FALSE(fs::exists(store / "indexes" / orphan));
}

}  // namespace
