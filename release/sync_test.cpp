#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "release/test_support.h"
#include "release/tool.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::TempDir;
using testing_support::writeFile;

class ReleaseSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::testServer().running())
            << "the test HTTP server is not running";
        writeTree(build, files);
        ASSERT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version", "4"}).code, 0);
    }

    // The install folder's files without the launcher's record.
    std::map<std::string, std::string> installed() const {
        auto result = filesOf(snapshot(dir.path()));
        result.erase("launcher-manifest.txt");
        return result;
    }

    const std::map<std::string, std::string> files = {
        {"mirask.exe", "MZ game"},
        {"data/big.pak", testing_support::pattern(2500000)},
        {"data/empty", ""},
        {"My Docs/read me.txt", "read me"},
    };
    TempDir root;
    const fs::path build = root / "build";
    TempDir dir;
    testing_support::Store served;  // on the test HTTP server
};

TEST_F(ReleaseSyncTest, PublishedStoreSyncsToAByteIdenticalFolder) {
    const Result run = tool({"sync", served.baseUrl(), arg(dir.path())});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(installed() == files) << "the synced folder differs from the build";
    EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"),
              readWholeFile(served.dir() / "manifest.txt"));
    EXPECT_EQ(run.out,
              "Checking for updates...\n"
              "Downloading version 4: 1/4\nMy Docs/read me.txt\n"
              "Downloading version 4: 2/4\ndata/big.pak\n"
              "Downloading version 4: 3/4\ndata/empty\n"
              "Downloading version 4: 4/4\nmirask.exe\n"
              "Version 4: starting...\n");

    // Up to date: nothing is downloaded again.
    const Result again = tool({"sync", served.baseUrl(), arg(dir.path())});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "Checking for updates...\nVersion 4: starting...\n");
}

TEST_F(ReleaseSyncTest, VerifyRepairsASameSizeDamageThatAPlainSyncLeaves) {
    ASSERT_EQ(tool({"sync", served.baseUrl(), arg(dir.path())}).code, 0);
    std::string damaged = files.at("data/big.pak");
    damaged[1000000] = static_cast<char>(damaged[1000000] ^ 0x20);
    writeFile(dir / "data" / "big.pak", damaged);
    fs::remove(dir / "My Docs" / "read me.txt");

    // The plan trusts the record for a file of the right size.
    const Result plain = tool({"sync", served.baseUrl(), arg(dir.path())});
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out,
              "Checking for updates...\n"
              "Downloading version 4: 1/1\nMy Docs/read me.txt\n"
              "Version 4: starting...\n");
    EXPECT_EQ(readWholeFile(dir / "data" / "big.pak"), damaged);

    const Result verified = tool({"sync", served.baseUrl(), arg(dir.path()), "--verify"});
    EXPECT_EQ(verified.code, 0) << verified.err;
    EXPECT_EQ(verified.out,
              "verify: damaged: data/big.pak\n"
              "verify: 4 files checked, 1 to download again\n"
              "Checking for updates...\n"
              "Downloading version 4: 1/1\ndata/big.pak\n"
              "Version 4: starting...\n");
    EXPECT_TRUE(installed() == files);
    EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"),
              readWholeFile(served.dir() / "manifest.txt"));
    EXPECT_FALSE(fs::exists(dir / "launcher-manifest.txt.part"));
}

TEST_F(ReleaseSyncTest, ExitCodesFollowTheOutcome) {
    ASSERT_EQ(tool({"sync", served.baseUrl(), arg(dir.path())}).code, 0);
    const auto before = snapshot(dir.path());
    const std::string missingStore = testing_support::testServer().httpUrl("www/no-such-store/");

    // The check fails: the installed game stays as it is.
    const Result checkFailed = tool({"sync", missingStore, arg(dir.path())});
    EXPECT_EQ(checkFailed.code, 3);
    EXPECT_EQ(checkFailed.out, "Checking for updates...\n" + missingStore +
                                   "manifest.txt answered 404\nStarting the installed version.\n");
    EXPECT_TRUE(snapshot(dir.path()) == before);

    TempDir empty;
    const Result nothingInstalled = tool({"sync", missingStore, arg(empty / "new")});
    EXPECT_EQ(nothingInstalled.code, 3);
    EXPECT_TRUE(nothingInstalled.out.ends_with("\nNothing installed yet: try again later.\n"))
        << nothingInstalled.out;

    // A content the manifest lists is missing on the server.
    writeFile(build / "My Docs" / "read me.txt", "read me again");
    ASSERT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version", "5"}).code, 0);
    fs::remove(served.dir() / "files" / testing_support::sha256Of("read me again"));
    const Result updateFailed = tool({"sync", served.baseUrl(), arg(dir.path())});
    EXPECT_EQ(updateFailed.code, 1);
    EXPECT_TRUE(updateFailed.out.ends_with("Update failed: " + served.baseUrl() + "files/" +
                                           testing_support::sha256Of("read me again") +
                                           " answered 404\n"))
        << updateFailed.out;

    writeFile(root / "a file", "x");
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string err;  // the first line of standard error
    };
    const std::string jobs = "mirask-release sync: --jobs takes a whole number from 1 to 64";
    const std::string rate =
        "mirask-release sync: --limit-rate takes bytes a second, a whole number from 1 with K, M "
        "or G after it or none";
    const std::vector<Case> cases = {
        {{"sync"}, 2, "mirask-release sync: missing operand BASE_URL"},
        {{"sync", served.baseUrl()}, 2, "mirask-release sync: missing operand DIR"},
        {{"sync", served.baseUrl(), arg(dir.path()), "--force"},
         2,
         "mirask-release sync: unknown option --force"},
        {{"sync", served.baseUrl(), arg(dir.path()), "--jobs", "0"}, 2, jobs},
        {{"sync", served.baseUrl(), arg(dir.path()), "--jobs", "65"}, 2, jobs},
        {{"sync", served.baseUrl(), arg(dir.path()), "--jobs", "two"}, 2, jobs},
        {{"sync", served.baseUrl(), arg(dir.path()), "--limit-rate", "0"}, 2, rate},
        {{"sync", served.baseUrl(), arg(dir.path()), "--limit-rate", "5T"}, 2, rate},
        {{"sync", served.baseUrl(), arg(dir.path()), "--limit-rate", "K"}, 2, rate},
        {{"sync", "ftp" + served.baseUrl().substr(4), arg(dir.path())},
         2,
         "mirask-release sync: BASE_URL ftp" + served.baseUrl().substr(4) +
             " is not an http:// or https:// URL"},
        {{"sync", arg(served.dir()), arg(dir.path())},
         2,
         "mirask-release sync: BASE_URL " + arg(served.dir()) +
             " is not an http:// or https:// URL"},
        // A folder that cannot be had fails with the reason, not as a usage error.
        {{"sync", served.baseUrl(), arg(root / "a file")},
         1,
         "sync: " + arg(root / "a file") + " is not a folder"},
        {{"sync", served.baseUrl(), arg(root / "a file" / "game")},
         1,
         "sync: cannot make the folder " + arg(root / "a file" / "game") + ": " +
             arg(root / "a file") + " is in the way (it is not a folder)"},
    };
    for (const auto& c : cases) {
        const Result run = tool(c.arguments);
        EXPECT_EQ(run.code, c.code) << c.err;
        EXPECT_EQ(lines(run.err).at(0), c.err);
        if (c.code == 2) {
            EXPECT_EQ(lines(run.err).at(1),
                      "usage: mirask-release sync BASE_URL DIR [--verify] [--jobs N] [--limit-rate "
                      "RATE] [--adopt]");
        }
        EXPECT_EQ(run.out, "") << c.err;
    }
    EXPECT_EQ(readWholeFile(root / "a file"), "x");
}

// A folder given with "..", "." and doubled separators, as a batch file writes %~dp0..\server.
TEST_F(ReleaseSyncTest, FolderGivenWithDotsAndDoubledSeparators) {
    fs::create_directories(root / "bin");
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    const std::string given =
        arg(root / "bin") + separator + ".." + separator + "." + separator + separator + "server";
    const Result run = tool({"sync", served.baseUrl(), given});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto synced = filesOf(snapshot(root / "server"));
    synced.erase("launcher-manifest.txt");
    EXPECT_TRUE(synced == files);
}

// sync replaces what the release lists: a folder it did not make, such as the build a publisher
// typed by mistake, is refused unless adopted. A record that does not parse still says that the
// folder is the launcher's, and what the launcher keeps beside its record does not count.
TEST_F(ReleaseSyncTest, FolderThatSyncDidNotMakeIsAdoptedOnlyWhenAsked) {
    writeTree(dir.path(), {{"mirask.exe", "edited by hand"}, {"notes/todo.txt", "mine"}});
    const auto before = snapshot(dir.path());
    const Result refused = tool({"sync", served.baseUrl(), arg(dir.path())});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "sync: " + arg(dir.path()) +
                               " holds files but no launcher-manifest.txt, so sync did not make "
                               "it; give --adopt to replace the files the release lists there\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(snapshot(dir.path()) == before);

    const Result adopted = tool({"sync", served.baseUrl(), arg(dir.path()), "--adopt"});
    EXPECT_EQ(adopted.code, 0) << adopted.err;
    EXPECT_EQ(readWholeFile(dir / "mirask.exe"), files.at("mirask.exe"));
    EXPECT_EQ(readWholeFile(dir / "notes/todo.txt"), "mine");

    const struct {
        const char* name;
        std::map<std::string, std::string> tree;
    } accepted[] = {
        {"empty folders, the configuration and the record's temporary file",
         {{"launcher.cfg", "url=x\n"}, {"launcher-manifest.txt.part", "cut"}}},
        {"a record that does not parse", {{"launcher-manifest.txt", "not a record"}, {"a", "a"}}},
    };
    for (const auto& c : accepted) {
        TempDir folder;
        fs::create_directories(folder / "empty/below");
        writeTree(folder.path(), c.tree);
        const Result run = tool({"sync", served.baseUrl(), arg(folder.path())});
        EXPECT_EQ(run.code, 0) << c.name << ": " << run.err;
    }
}

// On a terminal a byte progress line is drawn under the status lines and wiped before the
// next one: with the redrawn lines taken out, the output is the plain one.
TEST_F(ReleaseSyncTest, ProgressLineOnATerminalLeavesTheStatusLinesAsTheyAre) {
    std::ostringstream out, err;
    release::Console console{out, err, true};
    ASSERT_EQ(release::runTool({"sync", served.baseUrl(), arg(dir.path())}, console), 0)
        << out.str() << err.str();
    const std::string text = out.str();
    // Drawn as each file comes up: the files in place and, of the whole download, the bytes so
    // far (downloads ahead of their turn count, so the figure varies).
    for (int done = 0; done < 4; ++done) {
        const std::string drawn = "\rdownloading: " + std::to_string(done) + "/4 files, ";
        const std::size_t at = text.find(drawn);
        ASSERT_NE(at, std::string::npos) << drawn << " not in:\n" << text;
        const std::string line = text.substr(at + 1, text.find_first_of("\r\n", at + 1) - at - 1);
        EXPECT_NE(line.find(" of 2.4 MiB"), std::string::npos) << line;
    }
    // What the terminal shows: a CR goes back to the line's start and what follows overwrites.
    std::string screen, row;
    std::size_t column = 0;
    auto endRow = [&] {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        screen += row;
        row.clear();
        column = 0;
    };
    for (char c : text) {
        if (c == '\n') {
            endRow();
            screen += '\n';
        } else if (c == '\r') {
            column = 0;
        } else {
            if (column < row.size()) {
                row[column] = c;
            } else {
                row += c;
            }
            ++column;
        }
    }
    endRow();
    EXPECT_EQ(screen,
              "Checking for updates...\n"
              "Downloading version 4: 1/4\nMy Docs/read me.txt\n"
              "Downloading version 4: 2/4\ndata/big.pak\n"
              "Downloading version 4: 3/4\ndata/empty\n"
              "Downloading version 4: 4/4\nmirask.exe\n"
              "Version 4: starting...\n");
    EXPECT_TRUE(installed() == files);

    // A file in place that the record cannot vouch for counts nothing: the line's last count
    // is the one file downloaded.
    std::string record = readWholeFile(dir / "launcher-manifest.txt");
    record.replace(record.find(testing_support::sha256Of(files.at("data/big.pak"))), 64,
                   std::string(64, '0'));
    writeFile(dir / "launcher-manifest.txt", record);
    fs::remove(dir / "mirask.exe");
    std::ostringstream again;
    release::Console rerun{again, err, true};
    ASSERT_EQ(release::runTool({"sync", served.baseUrl(), arg(dir.path())}, rerun), 0)
        << again.str() << err.str();
    const std::string last = again.str().substr(again.str().rfind("\rdownloading: ") + 1);
    EXPECT_TRUE(last.starts_with("downloading: 1/2 files, 7 B of 7 B")) << last;
    EXPECT_TRUE(installed() == files);
}

// Several downloads at once change nothing a user can see: the texts, their order, the exit
// code, the record of a failed run and the folder are those of one download at a time.
TEST_F(ReleaseSyncTest, JobsKeepTheTextsAndTheRecordOfOneAtATime) {
    TempDir one, eight;
    for (const auto& where : {one.path(), eight.path()}) {
        ASSERT_EQ(tool({"sync", served.baseUrl(), arg(where)}).code, 0);  // version 4 in both
    }
    std::map<std::string, std::string> next = files;
    for (int i = 0; i < 24; ++i) {
        next["set/f" + std::to_string(100 + i)] =
            "content " + std::to_string(i) + testing_support::pattern(i * 9000);
    }
    next.erase("data/empty");
    next["My Docs/read me.txt"] = "read me, version 5";
    fs::remove_all(build);
    writeTree(build, next);
    ASSERT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version", "5"}).code, 0);
    auto content = [&](const std::string& path) {
        return served.dir() / "files" / testing_support::sha256Of(next.at(path));
    };
    // The first failure in path order is a damaged content; a later one is missing.
    std::string damaged = next.at("set/f107");
    damaged[3] = 'X';
    writeFile(content("set/f107"), damaged);
    fs::rename(content("set/f115"), root / "held back");

    struct Outcome {
        Result run;
        std::map<std::string, std::string> folder;
    };
    auto syncWith = [&](const std::string& jobs, const fs::path& where) {
        Outcome outcome;
        outcome.run = tool({"sync", served.baseUrl(), arg(where), "--jobs", jobs});
        outcome.folder = snapshot(where);
        return outcome;
    };
    Outcome failedOne = syncWith("1", one.path());
    Outcome failedEight = syncWith("8", eight.path());
    EXPECT_EQ(failedOne.run.code, 1);
    EXPECT_TRUE(failedOne.run.out.ends_with("Update failed: set/f107 arrived damaged\n"))
        << failedOne.run.out;
    EXPECT_EQ(failedEight.run.out, failedOne.run.out);
    EXPECT_EQ(failedEight.run.code, failedOne.run.code);
    EXPECT_TRUE(failedEight.folder == failedOne.folder) << "the same files and the same record";

    writeFile(content("set/f107"), next.at("set/f107"));
    fs::rename(root / "held back", content("set/f115"));
    Outcome doneOne = syncWith("1", one.path());
    Outcome doneEight = syncWith("8", eight.path());
    EXPECT_EQ(doneOne.run.code, 0) << doneOne.run.out;
    EXPECT_EQ(doneEight.run.out, doneOne.run.out);
    EXPECT_TRUE(doneEight.folder == doneOne.folder);
    auto installedFiles = filesOf(doneEight.folder);
    installedFiles.erase("launcher-manifest.txt");
    EXPECT_TRUE(installedFiles == next);
}

}  // namespace

namespace {

// A large file edited inside: sync fetches its index and the changed ranges only, printing no
// more than the launcher's texts; where the server sends whole files, it says so and downloads
// the whole file.
TEST_F(ReleaseSyncTest, LargeFileComesByDeltaAndSaysWhenItCannot) {
    ASSERT_EQ(tool({"sync", served.baseUrl(), arg(dir.path())}).code, 0);
    auto edit = [&](int version, char fill) {
        std::string big = files.at("data/big.pak");
        big.insert(1200000, std::string(30000, fill));
        big.erase(300000, 10000);
        writeFile(build / "data" / "big.pak", big);
        // No patches: this is the delta's case.
        EXPECT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version",
                        std::to_string(version), "--patch-from", "0"})
                      .code,
                  0);
        return big;
    };
    const std::string fifth = edit(5, 'x');
    std::uint64_t before = served.bytesSent();
    const Result patched = tool({"sync", served.baseUrl(), arg(dir.path())});
    ASSERT_EQ(patched.code, 0) << patched.out << patched.err;
    EXPECT_EQ(patched.out,
              "Checking for updates...\n"
              "Downloading version 5: 1/1\ndata/big.pak\n"
              "Version 5: starting...\n");
    EXPECT_EQ(readWholeFile(dir / "data" / "big.pak"), fifth);
    EXPECT_LT(served.bytesSent() - before, 200000u);

    const std::string sixth = edit(6, 'y');
    before = served.bytesSent();
    const Result whole = tool({"sync", served.faultyBaseUrl("ignore-range", 0), arg(dir.path())});
    ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
    EXPECT_EQ(whole.out,
              "Checking for updates...\n"
              "Downloading version 6: 1/1\ndata/big.pak\n"
              "sync: data/big.pak: the server sends whole files only (it ignored a Range "
              "request); downloading the whole file\n"
              "Version 6: starting...\n");
    EXPECT_EQ(readWholeFile(dir / "data" / "big.pak"), sixth);
    EXPECT_GE(served.bytesSent() - before, sixth.size());
}

// --limit-rate holds every download back to the rate: 2.5 MB at 512 KiB a second cannot end
// in less than four seconds (a quarter of a second's worth passes at once).
TEST_F(ReleaseSyncTest, LimitRateHoldsTheDownloadsBack) {
    const auto start = std::chrono::steady_clock::now();
    const Result run = tool({"sync", served.baseUrl(), arg(dir.path()), "--limit-rate", "512K"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(installed() == files);
    EXPECT_GE(took, std::chrono::seconds(4));
}

}  // namespace
