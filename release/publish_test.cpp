/*
 * Runs the publish command of the release tool on small builds written to a temporary folder, then
 * checks its exit code, its exact output and what the store holds afterwards. The tests share one
 * pattern: write a tree, publish it to a store, change or damage something, publish again with
 * another version, and compare. The numbers matter because a version that is not above the store's
 * current one is refused without --force. Refusal tests also check that neither folder changed.
 * The last test follows one store through four versions to check which pairs of contents get
 * patches and which of those each release lists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

#include "release/publish_patches.h"
#include "release/store.h"
#include "release/test_support.h"
#include "release/tool.h"
#include "tests/support.h"
#include "update/chunks.h"
#include "update/manifest.h"
#include "update/patch_list.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::sha256Of;
using testing_support::TempDir;

// Googletest builds a new fixture object for each test, so every test starts with its own
// temporary folder and versions published in one are not seen by another. Neither the build nor
// the store folder is made here: a test writes the build itself, and the first publish has to cope
// with a store that does not exist yet.
class ReleasePublishTest : public ::testing::Test {
  protected:
    // Must stay above the two paths: members are initialised in the order they are declared, and
    // both paths are derived from this one.
    TempDir root;
    const fs::path build = root / "build";
    const fs::path store = root / "store";
};

// Checks the whole store rather than samples of it: the expected manifest and the expected set of
// stored files are built from the same map as the build, so a missing file, an extra one or a
// wrong name each fails the test.
TEST_F(ReleasePublishTest, StoresEveryFileUnderItsDigestAndLeavesOutTheLauncher) {
    const std::string big = testing_support::pattern(3 * 1048576 + 5);  // several read blocks
    const std::map<std::string, std::string> published = {
        {"a.txt", "hello"},           {"copy of a.txt", "hello"},  // same content: stored once
        {"sub/deeper/big.bin", big},  {"sub/empty", ""},          {"My Docs/read me.txt", "x"},
        {"data/launcher.cfg", "cfg"},  // only the top level is the launcher's
    };
    writeTree(build, published);
    // Added to the same build but kept out of the map, so the expectations derived from the map
    // leave these two out.
    writeTree(build, {{"launcher.cfg", "url=x"}, {"Mirask-Launcher.EXE", "MZ"}});

    const Result run = tool({"publish", arg(build), arg(store), "--version", "7"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The notices about left-out files belong to standard output; a publish that succeeds here
    // leaves standard error empty.
    EXPECT_EQ(run.err, "");
    // The sizes are 5 + 5 + 3145733 + 0 + 1 + 3 = 3145747 bytes for six files. "hello" occurs
    // twice but is stored once, which gives five new contents and 5 bytes less, 3145742. The empty
    // file counts as a content too.
    EXPECT_EQ(run.out,
              "left out Mirask-Launcher.EXE: it is one of the launcher's own files\n"
              "left out launcher.cfg: it is one of the launcher's own files\n"
              "published version 7: 6 files, 3145747 bytes (3.0 MiB); 5 new contents, "
              "3145742 bytes (3.0 MiB)\n");

    update::Manifest expected{7, {}};
    for (const auto& [path, content] : published) {
        expected.files[path] = update::File{sha256Of(content), content.size()};
    }
    const std::string text = readWholeFile(store / "manifest.txt");
    EXPECT_EQ(text, update::write(expected));
    // The record of the release is byte for byte the manifest, not merely an equivalent text.
    EXPECT_EQ(readWholeFile(store / "releases" / "7.txt"), text);

    std::map<std::string, std::string> contents;
    for (const auto& [path, content] : published) {
        contents["files/" + sha256Of(content)] = content;
        // Large contents get their chunk index, as the chunker cuts them.
        if (content.size() >= update::indexedSize) {
            contents["indexes/" + sha256Of(content)] =
                update::writeIndex(update::chunkIndexOf(content));
        }
    }
    // What is left after taking out the manifest, the release record and the lock file must be
    // exactly the contents and their indexes, so a forgotten temporary file would show up here.
    auto stored = filesOf(snapshot(store));
    stored.erase("manifest.txt");
    stored.erase("releases/7.txt");
    stored.erase(release::lockFileName);
    // Compared inside EXPECT_TRUE so that a failure prints the message below and not several
    // megabytes of content.
    EXPECT_TRUE(stored == contents)
        << "files/ and indexes/ hold other than one file and one index per large content";

    // The same build again stores nothing new.
    const Result again = tool({"publish", arg(build), arg(store), "--version", "8"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("published version 8: 6 files, 3145747 bytes (3.0 MiB); "
                             "0 new contents, 0 bytes\n"),
              std::string::npos)
        << again.out;
}

// Publishes 120 files of very different sizes and compares each digest and size with one computed
// here, so that a result credited to the wrong file is noticed.
TEST_F(ReleasePublishTest, HashesManyFilesOnEveryCoreCorrectly) {
    std::map<std::string, std::string> files;
    // Every seventh file lies near 1 MiB: i = 0 gives 1048516 bytes, i = 56 gives 1048572, just
    // below 1048576, and i = 63 gives 1048579, just above it. The others run from 37 bytes at i =
    // 1 to 4366 at i = 118.
    for (int i = 0; i < 120; ++i) {
        // Sizes around the read block and zero, contents all different.
        const std::size_t size = (i % 7 == 0) ? 1048576 + static_cast<std::size_t>(i) - 60
                                              : static_cast<std::size_t>(i * 37);
        std::string content = testing_support::pattern(size);
        // The first byte is what makes the contents differ whatever the pattern repeats; 0 to 119
        // fits a char without two files sharing a value.
        if (!content.empty()) content[0] = static_cast<char>(i);
        files["f" + std::to_string(i) + ".bin"] = content;
    }
    writeTree(build, files);
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
    update::Manifest manifest;
    ASSERT_TRUE(update::parse(readWholeFile(store / "manifest.txt"), manifest));
    ASSERT_EQ(manifest.files.size(), files.size());
    for (const auto& [path, content] : files) {
        // Indexing adds an empty entry for a path the manifest lacks, so a missing file fails the
        // comparison with its path named instead of throwing.
        EXPECT_EQ(manifest.files[path].sha256, sha256Of(content)) << path;
        EXPECT_EQ(manifest.files[path].size, content.size()) << path;
    }
}

// Version 5 is published first to give the store a state worth protecting. Every refusal below
// runs against it, apart from the few that name another path as the store.
TEST_F(ReleasePublishTest, RefusalsLeaveTheStoreUntouched) {
    writeTree(root / "first", {{"a.txt", "one"}});
    ASSERT_EQ(tool({"publish", arg(root / "first"), arg(store), "--version", "5"}).code, 0);

    // One refused publish: the build to write, the options after the two folders, and the lines it
    // must report. A case may list just the lines it is about; the one on game.pak.part, for
    // example, leaves out the closing count.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::vector<std::string> arguments;
        std::vector<std::string> expected;  // lines of standard error
    };
    const std::string allowed = " (only letters, digits, space, '-', '.' and '_' are allowed)";
    // Cases use version 6 unless the version is the point, so that the path is the only reason for
    // the refusal. "every problem at once" combines a bad path with version 5 to show that one run
    // reports both instead of stopping at the first.
    const std::vector<Case> cases = {
        {"each unsafe path named",
         {{"ok.txt", "1"}, {"bad+name.txt", "2"}, {"sub/semi;colon.txt", "3"}},
         {"--version", "6"},
         {"refused: bad+name.txt: has the character '+'" + allowed,
          "refused: sub/semi;colon.txt: has the character ';'" + allowed,
          "nothing published (2 problems)"}},
        {"every problem at once",
         {{"a#b", "1"}},
         {"--version", "5"},
         {"refused: a#b: has the character '#'" + allowed,
          "refused: version 5 is not above the store's current version 5 (--force publishes it "
          "anyway)",
          "nothing published (2 problems)"}},
        {"a path plus .part beside it",
         {{"game.pak", "1"}, {"game.pak.part", "2"}},
         {"--version", "6"},
         {"refused: game.pak.part: is the temporary name of game.pak"}},
        {"the launcher's temporary record",
         {{"launcher-manifest.txt.part", "1"}, {"b", "2"}},
         {"--version", "6"},
         {"refused: launcher-manifest.txt.part: is the launcher's own temporary file"}},
        {"version equal to the current one",
         {{"a.txt", "1"}},
         {"--version", "5"},
         {"refused: version 5 is not above the store's current version 5 (--force publishes it "
          "anyway)"}},
        {"version below the current one",
         {{"a.txt", "1"}},
         {"--version", "4"},
         {"refused: version 4 is not above the store's current version 5 (--force publishes it "
          "anyway)"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A folder per case keeps the bad names of one case out of the next; the folder of case 0
        // is used again further down.
        const fs::path caseBuild = build / std::to_string(i);
        writeTree(caseBuild, cases[i].files);
        expectRefusedUntouched(cases[i].name, caseBuild, store, cases[i].arguments,
                               cases[i].expected);
    }

    writeTree(build / "launcher only", {{"launcher.cfg", "url=x"}});
    expectRefusedUntouched(
        "nothing but the launcher's files", build / "launcher only", store, {"--version", "6"},
        {"refused: " + arg(build / "launcher only") + " has no files to publish"});

    // A store and a build inside one another.
    writeTree(build / "ok", {{"a.txt", "1"}});
    expectRefusedUntouched("store as its own build", store, store, {"--version", "6"},
                           {"refused: " + arg(store) + " and " + arg(store) +
                            " overlap: keep the store outside the build"});
    // The temporary folder itself serves as the build here, and the store lies directly below it.
    expectRefusedUntouched("store inside the build", root.path(), store, {"--version", "6"},
                           {"refused: " + arg(store) + " and " + arg(root.path()) +
                            " overlap: keep the store outside the build"});

    // Another publish or prune holds the store.
    {
        release::StoreLock held;
        std::string error;
        ASSERT_TRUE(held.acquire(store, error)) << error;
        // Build and version are valid, so the held lock is the only thing in the way. The lock
        // object lives just for this block; the publish at the end of the test depends on its
        // release.
        expectRefusedUntouched("store locked", build / "ok", store, {"--version", "6"},
                               {"publish stopped: " + arg(store) +
                                " is in use by another publish or prune; manifest.txt is "
                                "unchanged"});
    }

    testing_support::writeFile(root / "a file", "stays");
    expectRefusedUntouched("store that is a file", build / "ok", root / "a file",
                           {"--version", "1"},
                           {"refused: " + arg(root / "a file") + " is not a folder"});
    EXPECT_EQ(readWholeFile(root / "a file"), "stays");
    // The path in the way is named, not only the store's.
    expectRefusedUntouched("store below a file", build / "ok", root / "a file" / "s7",
                           {"--version", "1"},
                           {"refused: cannot make the folder " + arg(root / "a file" / "s7") +
                            ": " + arg(root / "a file") + " is in the way (it is not a folder)"});
    EXPECT_EQ(readWholeFile(root / "a file"), "stays");

    // A refused publish does not even make a store folder.
    const fs::path fresh = root / "fresh store";
    // Build 0 has two unsafe names, and version 1 is no problem for a store without a manifest,
    // which makes two problems in all.
    expectRefusedUntouched("new store", build / "0", fresh, {"--version", "1"},
                           {"nothing published (2 problems)"});
    EXPECT_FALSE(fs::exists(fresh));

    // With the lock gone, the same build goes through.
    EXPECT_EQ(tool({"publish", arg(build / "ok"), arg(store), "--version", "6"}).code, 0);
}

// Operands swapped, or a store folder that holds something else: refused before anything is
// written to either folder, naming which operand is which.
TEST_F(ReleasePublishTest, SwappedOrForeignFoldersAreRefusedUntouched) {
    // Sets up one folder of each kind the cases need: a real store, a folder of unrelated files, a
    // store that holds nothing but files/, and an empty folder. The real store is the build or the
    // store of some refused cases, but no accepted case writes to it.
    writeTree(build, {{"a.txt", "one"}, {"data/b.txt", "two"}});
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
    writeTree(root / "documents", {{"notes.txt", "mine"}, {"photos/1.jpg", "jpg"}});
    fs::create_directories(root / "half store" / "files");  // a first publish killed early
    fs::create_directories(root / "empty");

    // One pair of operands and its outcome. The paths are named as they are passed, so in the
    // swapped case build holds the store and store holds the build.
    struct Case {
        const char* name;
        fs::path build, store;
        std::string expected;  // the line of standard error; empty: published
    };
    const std::vector<Case> cases = {
        {"swapped", store, build,
         "refused: BUILD_DIR " + arg(store) +
             " is a release store (it holds manifest.txt and files/), not a build: the build "
             "comes first, the store second"},
        {"store into a folder of other files", build, root / "documents",
         "refused: STORE_DIR " + arg(root / "documents") +
             " is neither empty nor a release store (it holds no manifest.txt and no files/): "
             "name a new or empty folder, or a store"},
        {"build that does not exist", root / "no build", store,
         "refused: " + arg(root / "no build") + " does not exist"},
        {"build that is a file", root / "documents" / "notes.txt", store,
         "refused: " + arg(root / "documents" / "notes.txt") + " is not a folder"},
        {"empty store folder", build, root / "empty", ""},
        {"store whose first publish was killed", build, root / "half store", ""},
        {"new store", build, root / "new" / "deeper", ""},
    };
    for (const auto& c : cases) {
        // Taken before the run and compared only when the publish is refused; an accepted one is
        // meant to change its store.
        const auto buildBefore = snapshot(c.build);
        const auto storeBefore = snapshot(c.store);
        const Result run = tool({"publish", arg(c.build), arg(c.store), "--version", "2"});
        if (c.expected.empty()) {
            EXPECT_EQ(run.code, 0) << c.name << "\n" << run.err;
            // The accepted cases publish the same build as version 1 did, so only the version
            // number may differ. The text starts with "version ", which is eight characters, so
            // index 8 is the digit 1 and replacing it with 2 gives the manifest expected here.
            EXPECT_EQ(readWholeFile(c.store / "manifest.txt"),
                      readWholeFile(store / "releases" / "1.txt").replace(8, 1, "2"))
                << c.name;
            continue;
        }
        EXPECT_EQ(run.code, 1) << c.name;
        // Compares all of standard error, so a second complaint about the same pair of folders
        // would fail the case.
        EXPECT_EQ(run.err, c.expected + "\nnothing published (1 problem)\n") << c.name;
        EXPECT_TRUE(snapshot(c.build) == buildBefore) << c.name << ": the build changed";
        EXPECT_TRUE(snapshot(c.store) == storeBefore) << c.name << ": the store changed";
    }
}

// A content whose bytes no longer match its name, though its size does: the next publish
// finds it and replaces it, where it used to keep it for good.
TEST_F(ReleasePublishTest, DamagedSameSizeContentIsRepairedByTheNextPublish) {
    const std::string big = testing_support::pattern(3 * 1048576 + 7);  // several read blocks
    writeTree(build, {{"big.pak", big}, {"a.txt", "right"}, {"b.txt", "other"}});
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
    const fs::path contents = store / "files";

    // The stored copy is found through the digest of the right bytes, so the name stays correct
    // while the bytes under it are wrong.
    struct Damage {
        std::string content;  // the build file's bytes, whose stored copy is damaged
        std::string stored;   // what is stored under its name instead
    };
    std::string flipped = big;
    // Flipping a bit is certain to change the byte and leaves the size at 3145735, so a check of
    // sizes alone would miss it.
    flipped[2 * 1048576 + 3] = static_cast<char>(flipped[2 * 1048576 + 3] ^ 0x01);
    const std::vector<Damage> damages = {
        {big, flipped},        // one bit in the third block
        {"right", "RIGHT"},    // same size, other bytes
        {"other", "too long"}  // a wrong size was always replaced
    };
    for (const auto& d : damages)
        testing_support::writeFile(contents / sha256Of(d.content), d.stored);
    // Has to run before the next publish, which repairs the damage that verify is expected to
    // report.
    const Result verify = tool({"verify", arg(store)});
    EXPECT_EQ(verify.code, 1) << "verify misses the damage:\n" << verify.out;

    const Result run = tool({"publish", arg(build), arg(store), "--version", "2"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The two kinds of damage are counted apart. "right" and big.pak have copies of the right
    // size, so they are announced and counted as 2 damaged contents. The copy of "other" is 8
    // bytes instead of 5; it gets no line of its own and counts as the 1 new content of 5 bytes.
    EXPECT_EQ(run.out,
              "replacing files/" + sha256Of("right") +
                  " (for a.txt): its bytes do not match its name, the stored copy is damaged\n"
                  "replacing files/" +
                  sha256Of(big) +
                  " (for big.pak): its bytes do not match its name, the stored copy is damaged\n"
                  "published version 2: 3 files, 3145745 bytes (3.0 MiB); 1 new content, 5 "
                  "bytes; 2 damaged contents replaced\n");
    for (const auto& d : damages) {
        EXPECT_TRUE(readWholeFile(contents / sha256Of(d.content)) == d.content)
            << d.content.substr(0, 10) << ": still damaged";
    }
    EXPECT_EQ(tool({"verify", arg(store)}).code, 0);

    // Intact now: nothing is copied or replaced again.
    const auto before = snapshot(store / "files");
    const Result again = tool({"publish", arg(build), arg(store), "--version", "3"});
    EXPECT_EQ(again.out,
              "published version 3: 3 files, 3145745 bytes (3.0 MiB); 0 new contents, "
              "0 bytes\n");
    // The summary could claim zero while files were rewritten with other bytes, so the folder
    // itself is compared as well.
    EXPECT_TRUE(snapshot(store / "files") == before);
}

// What a publisher would otherwise not see: folders that no manifest can list, and a release
// record replaced by --force.
TEST_F(ReleasePublishTest, NoticesForEmptyFoldersAndAReplacedReleaseRecord) {
    writeTree(build, {{"a.txt", "one"}, {"logs/keep.txt", "k"}});
    for (const char* folder : {"saves", "cache/shaders/vk", "logs/old"}) {
        fs::create_directories(build / folder);
    }
    const Result first = tool({"publish", arg(build), arg(store), "--version", "4"});
    ASSERT_EQ(first.code, 0) << first.err;
    // An empty chain is reported once, at its top: cache/ stands for cache/shaders/vk. logs/ holds
    // keep.txt, so only logs/old/ below it is named.
    EXPECT_EQ(first.out,
              "left out cache/: a folder without files (a manifest lists files only)\n"
              "left out logs/old/: a folder without files (a manifest lists files only)\n"
              "left out saves/: a folder without files (a manifest lists files only)\n"
              "published version 4: 2 files, 4 bytes; 2 new contents, 4 bytes\n");

    // Without these removals the three notices would come again and the exact comparison of the
    // second output would fail.
    fs::remove_all(build / "saves");
    fs::remove_all(build / "cache");
    fs::remove_all(build / "logs" / "old");
    // The new text has the same length as the old, so the total stays at 4 bytes and only the
    // content is new, with 3 bytes.
    testing_support::writeFile(build / "a.txt", "two");
    // Version 4 equals the current one, so this needs --force, and releases/4.txt already exists
    // with the earlier build in it.
    const Result forced = tool({"publish", arg(build), arg(store), "--version", "4", "--force"});
    ASSERT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(forced.out,
              "replaced releases/4.txt: version 4 now lists this build\n"
              "published version 4: 2 files, 4 bytes; 1 new content, 3 bytes\n");
    // Both must describe the second build; a record left from the first would still list the
    // digest of "one".
    EXPECT_EQ(readWholeFile(store / "releases" / "4.txt"), readWholeFile(store / "manifest.txt"));
    update::Manifest manifest;
    ASSERT_TRUE(update::parse(readWholeFile(store / "manifest.txt"), manifest));
    EXPECT_EQ(manifest.files.at("a.txt").sha256, sha256Of("two"));
}

// Covers two uses of --force: going back from version 5 to 3, and replacing a manifest that cannot
// be parsed.
TEST_F(ReleasePublishTest, ForcePublishesAnOlderVersionOrOverABrokenManifest) {
    writeTree(build, {{"a.txt", "one"}});
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "5"}).code, 0);
    const Result older = tool({"publish", arg(build), arg(store), "--version", "3", "--force"});
    EXPECT_EQ(older.code, 0) << older.err;
    update::Manifest manifest;
    ASSERT_TRUE(update::parse(readWholeFile(store / "manifest.txt"), manifest));
    EXPECT_EQ(manifest.version, 3);

    // The first line looks valid and 10 is above 9, so the refusal comes from the text as a whole
    // failing to parse, not from the version.
    testing_support::writeFile(store / "manifest.txt", "version 9\nnonsense\n");
    expectRefusedUntouched("broken manifest", build, store, {"--version", "10"},
                           {"refused: " + arg(store / "manifest.txt") +
                            " is not a valid manifest (--force replaces it)"});
    EXPECT_EQ(tool({"publish", arg(build), arg(store), "--version", "10", "--force"}).code, 0);
    ASSERT_TRUE(update::parse(readWholeFile(store / "manifest.txt"), manifest));
    EXPECT_EQ(manifest.version, 10);
}

// Calls runTool directly because the terminal flag of the console has to be set by the test. The
// same build is published as version 1 without a terminal and then as version 2 with one.
TEST_F(ReleasePublishTest, ProgressLinesOnlyOnATerminal) {
    writeTree(build, {{"a", "1"}, {"b", "22"}, {"c", "333"}});
    for (bool terminal : {false, true}) {
        std::ostringstream out, err;
        release::Console console{out, err, terminal};
        const std::string version = terminal ? "2" : "1";
        ASSERT_EQ(
            release::runTool({"publish", arg(build), arg(store), "--version", version}, console), 0)
            << err.str();
        const std::string text = out.str();
        if (terminal) {
            // Nothing is new the second time; hashing still reports all three files.
            EXPECT_NE(text.find("\rhashing: 3/3 files, 6 B of 6 B"), std::string::npos) << text;
        } else {
            // A carriage return redraws a line on a terminal; in a log or a pipe it would be left
            // in the text, so neither it nor the progress wording may appear.
            EXPECT_EQ(text.find('\r'), std::string::npos) << text;
            EXPECT_EQ(text.find("hashing"), std::string::npos) << text;
        }
    }
}

}  // namespace

// A rebuilt program: the same code with its addresses shifted, which chunks cannot match.
std::string relinked(std::string program, std::uint32_t shift) {
    // Changes one 4-byte word in every 64 bytes and keeps the size. For 2 MiB that is 32768 words,
    // at most 131072 changed bytes, spread evenly over the content. The bound at + 4 keeps the
    // last word inside the string.
    for (std::size_t at = 0; at + 4 <= program.size(); at += 64) {
        std::uint32_t word;
        // Copied through memcpy because the string's bytes are not uint32_t objects; the unsigned
        // addition may wrap around without harm.
        std::memcpy(&word, program.data() + at, 4);
        word += shift;
        std::memcpy(program.data() + at, &word, 4);
    }
    return program;
}

// A changed content gets a patch from each of the last releases that held another content at
// its path (or under its name elsewhere, when it moved), listed for the release; a patch that
// would not save enough over the chunk delta, and --patch-from 0, give none.
TEST_F(ReleasePublishTest, ChangedContentsGetPatchesFromTheLastReleases) {
    const std::string program = testing_support::randomBytes(2 << 20, 5);
    // This local hides the function of the same name, which is why the calls in this test are
    // written release_test::tool.
    const std::string tool = testing_support::randomBytes(300000, 6);
    const std::string noise1 = testing_support::randomBytes(200000, 7);
    const std::string noise2 = testing_support::randomBytes(200000, 8);
    auto publishVersion = [&](int version, const std::map<std::string, std::string>& tree,
                              const std::vector<std::string>& options = {}) {
        // The build must hold exactly the given tree. A leftover bin/tool.dll, for instance, would
        // still be listed in version 2, and lib/tool.dll would then not count as a moved file.
        fs::remove_all(build);
        writeTree(build, tree);
        std::vector<std::string> args = {"publish", arg(build), arg(store), "--version",
                                         std::to_string(version)};
        args.insert(args.end(), options.begin(), options.end());
        const Result run = release_test::tool(args);
        // EXPECT and not ASSERT, since a failing ASSERT returns without a value and this lambda
        // returns a Result.
        EXPECT_EQ(run.code, 0) << run.err;
        return run;
    };
    auto patchesStored = [&] {
        std::set<std::string> names;
        // The folder is made when the first patch is added, so it can be absent, and iterating
        // over a missing folder would throw.
        if (fs::exists(store / "patches")) {
            for (const auto& entry : fs::directory_iterator(store / "patches")) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    };
    // A list is named by the digest of the manifest's text, and none is written when a release has
    // no offers. The marker tells that case from a list that is there.
    auto listOf = [&](const std::string& manifest) {
        const fs::path list = store / "patchlists" / sha256Of(manifest);
        return fs::exists(list) ? readWholeFile(list) : std::string("(none)");
    };

    publishVersion(1, {{"game.exe", program}, {"bin/tool.dll", tool}, {"noise", noise1}});
    EXPECT_EQ(listOf(readWholeFile(store / "manifest.txt")), "(none)");
    const std::string program2 = relinked(program, 0x1000);
    const std::string tool2 = relinked(tool, 0x40);
    // Gives one pair of each kind: game.exe changes at its path, tool.dll changes and moves from
    // bin/ to lib/, and noise is replaced by unrelated bytes. The moved file is matched by its
    // name because version 2 no longer lists bin/tool.dll.
    const Result second =
        publishVersion(2, {{"game.exe", program2}, {"lib/tool.dll", tool2}, {"noise", noise2}});
    // A build without the encoder only counts the pairs it cannot make. Nothing is added to the
    // batch, so not even the patches folder appears, and the rest of the test does not apply.
    if (!release::makesPatches()) {
        EXPECT_NE(second.out.find("made no patches: this build of mirask-release cannot"),
                  std::string::npos)
            << second.out;
        EXPECT_FALSE(fs::exists(store / "patches"));
        return;
    }
    // Patch names put the old digest first and the new one second.
    const std::string p1to2 = sha256Of(program) + "-" + sha256Of(program2);
    const std::string t1to2 = sha256Of(tool) + "-" + sha256Of(tool2);
    // The noise pair is tried and dropped: a patch is kept only if twice its size is no more than
    // what the chunk delta would send, and random bytes give the encoder nothing to reuse.
    EXPECT_EQ(patchesStored(), (std::set<std::string>{p1to2, t1to2}))
        << "random noise replaced by other noise is not worth a patch";
    const std::uintmax_t programPatch = fs::file_size(store / "patches" / p1to2);
    // A tenth of the program is 209715 bytes, far below a full copy, so this shows that the
    // shifted words are encoded as small differences.
    EXPECT_LT(programPatch, program.size() / 10);
    std::vector<update::PatchOffer> offers;
    ASSERT_TRUE(update::parsePatchList(listOf(readWholeFile(store / "manifest.txt")), offers));
    EXPECT_EQ(offers.size(), 2u);
    EXPECT_NE(second.out.find("offers 2 patches to players of earlier releases (2 new, "),
              std::string::npos)
        << second.out;

    // Version 3 patches from versions 2 and 1; the patch from 1 to 2 stays as it is.
    const std::string program3 = relinked(program2, 0x2000);
    // tool.dll is the same as in version 2, so that release gives no pair for it. Version 1 still
    // does, under bin/, and its patch is already stored, so it is offered without being made
    // again.
    publishVersion(3, {{"game.exe", program3}, {"lib/tool.dll", tool2}, {"noise", noise2}});
    // Four names, not five: the last entry is t1to2 again, and the set keeps it once.
    EXPECT_EQ(patchesStored(),
              (std::set<std::string>{p1to2, t1to2, sha256Of(program2) + "-" + sha256Of(program3),
                                     sha256Of(program) + "-" + sha256Of(program3),
                                     sha256Of(tool) + "-" + sha256Of(tool2)}));
    ASSERT_TRUE(update::parsePatchList(listOf(readWholeFile(store / "manifest.txt")), offers));
    EXPECT_EQ(offers.size(), 3u) << "game.exe from 2 and from 1, lib/tool.dll from 1";
    // Each patch the encoder made reads whole and, applied, makes its content.
    const Result verified = release_test::tool({"verify", arg(store), "--deep"});
    EXPECT_EQ(verified.code, 0) << verified.out;
    // Verify counts what is stored, four patches, while the release offers three. The patch from
    // program to program2 stays in the store but leads to a content that version 3 no longer has.
    EXPECT_NE(verified.out.find("patches: 4 whole ("), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find(", 3 of them offered by the release, 4 applied to their old "
                                "contents\n"),
              std::string::npos)
        << verified.out;

    // With 0 the search for earlier releases stops before it reads any, so there are no pairs and
    // no list, although game.exe did change.
    publishVersion(4, {{"game.exe", relinked(program3, 1)}}, {"--patch-from", "0"});
    EXPECT_EQ(listOf(readWholeFile(store / "manifest.txt")), "(none)");
    // Publishing without patches removes none of those stored for earlier releases.
    EXPECT_EQ(patchesStored().size(), 4u);
}
