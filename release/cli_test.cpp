// The command line: help, usage errors, and the built program's exit codes and streams.
#include <gtest/gtest.h>

#include "release/test_support.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::TempDir;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ReleaseCommandLineTest, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    };
    const std::vector<Case> cases = {
        {{}, 2, "", "usage: mirask-release COMMAND [ARGUMENTS]"},
        {{"--help"}, 0, "  publish   make a build folder the store's current release\n", ""},
        {{"help", "prune"},
         0,
         "usage: mirask-release prune STORE_DIR [--keep K] [--dry-run] [--force]\n",
         ""},
        {{"publish", "--help"},
         0,
         "usage: mirask-release publish BUILD_DIR STORE_DIR --version N",
         ""},
        {{"push", "--help"},
         0,
         "usage: mirask-release push STORE_DIR s3://BUCKET/PREFIX [--endpoint URL] "
         "[--public-url URL] [--jobs N] [--dry-run]\n",
         ""},
        {{"push", "store", "bucket/x"}, 2, "", "the destination must be s3://BUCKET/PREFIX"},
        {{"push", "store", "s3://b/x", "--jobs", "0"}, 2, "", "--jobs takes a number from 1 to 64"},
        {{"verify", "-h"}, 0, "usage: mirask-release verify STORE_DIR | BASE_URL [--deep]\n", ""},
        {{"diff", "--help"}, 0, "usage: mirask-release diff OLD NEW [--list]\n", ""},
        {{"serve", "--help"},
         0,
         "usage: mirask-release serve STORE_DIR [--bind ADDR] [--port N]\n",
         ""},
        {{"sync", "--help"},
         0,
         "usage: mirask-release sync BASE_URL DIR [--verify] [--jobs N] [--limit-rate RATE] "
         "[--adopt]\n",
         ""},
        {{"lint", "--help"}, 0, "usage: mirask-release lint MANIFEST_FILE\n", ""},
        {{"keygen", "--help"}, 0, "usage: mirask-release keygen KEY_FILE [--encrypt]\n", ""},
        {{"frobnicate"}, 2, "", "mirask-release: unknown command frobnicate"},
        // A missing operand is named.
        {{"publish", "a"}, 2, "", "mirask-release publish: missing operand STORE_DIR\n"},
        {{"publish", "--version", "1"}, 2, "", "publish: missing operand BUILD_DIR\n"},
        {{"verify"}, 2, "", "mirask-release verify: missing operand STORE_DIR or BASE_URL\n"},
        {{"diff", "old"}, 2, "", "mirask-release diff: missing operand NEW\n"},
        {{"sync"}, 2, "", "mirask-release sync: missing operand BASE_URL\n"},
        {{"sync", "http://x/"}, 2, "", "mirask-release sync: missing operand DIR\n"},
        {{"prune"}, 2, "", "mirask-release prune: missing operand STORE_DIR\n"},
        // A malformed number is a usage error wherever it is given.
        {{"publish", "a", "b", "--version", "abc"},
         2,
         "",
         "publish: --version takes a whole number from 0 to 999999999\n"},
        {{"publish", "a", "b", "--version", "-1"},
         2,
         "",
         "publish: --version takes a whole number from 0 to 999999999\n"},
        {{"publish", "a", "b", "--version=1e30"},
         2,
         "",
         "publish: --version takes a whole number from 0 to 999999999\n"},
        {{"publish", "a", "b", "--version", "1000000000"},
         2,
         "",
         "publish: --version takes a whole number from 0 to 999999999\n"},
        {{"publish", "a", "b", "--version", ""},
         2,
         "",
         "publish: --version takes a whole number from 0 to 999999999\n"},
        {{"prune", "s", "--keep", "-1"},
         2,
         "",
         "--keep takes a whole number from 0 to 999999999\n"},
        {{"prune", "s", "--keep=1e30"}, 2, "", "--keep takes a whole number from 0 to 999999999\n"},
        {{"serve", "s", "--port", "abc"}, 2, "", "--port takes a number from 0 to 65535\n"},
        {{"serve", "s", "--port", "-1"}, 2, "", "--port takes a number from 0 to 65535\n"},
        // sync fetches over HTTP(S) only.
        {{"sync", "ftp://host/store/", "dir"},
         2,
         "",
         "sync: BASE_URL ftp://host/store/ is not an http:// or https:// URL\n"},
        {{"sync", "store", "dir"},
         2,
         "",
         "sync: BASE_URL store is not an http:// or https:// URL\n"},
        {{"publish", "a", "b"}, 2, "", "mirask-release publish: --version N is required\n"},
        {{"publish", "a", "b", "--version"},
         2,
         "",
         "mirask-release publish: --version needs a value\n"},
        {{"publish", "a", "b", "--version", "1", "--forse"}, 2, "", "unknown option --forse\n"},
        {{"publish", "a", "b", "--force=yes", "--version", "1"},
         2,
         "",
         "unknown option --force=yes\n"},
        {{"verify", "x", "y"}, 2, "", "mirask-release verify: unexpected operand y\n"},
        {{"diff", "a", "b", "--bogus"}, 2, "", "mirask-release diff: unknown option --bogus\n"},
        {{"prune", "s", "--keep", "many"},
         2,
         "",
         "--keep takes a whole number from 0 to 999999999\n"},
        {{"serve", "s", "--port", "70000"}, 2, "", "--port takes a number from 0 to 65535\n"},
        {{"lint"}, 2, "", "usage: mirask-release lint MANIFEST_FILE\n"},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& argument : c.arguments) name += argument + " ";
        const Result run = tool(c.arguments);
        EXPECT_EQ(run.code, c.code) << name << run.err;
        EXPECT_TRUE(contains(run.out, c.out)) << name << "\n" << run.out;
        EXPECT_TRUE(contains(run.err, c.err)) << name << "\n" << run.err;
        if (c.code == 0) {
            EXPECT_EQ(run.err, "") << name;
        }
        if (c.code == 2) {
            EXPECT_EQ(run.out, "") << name;
        }
    }
}

TEST(ReleaseCommandLineTest, OperandsAfterDoubleDashMayStartWithADash) {
    TempDir root;
    writeTree(root / "-build", {{"a", "1"}});
    const Result run =
        tool({"publish", "--version", "1", "--", arg(root / "-build"), arg(root / "-store")});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::exists(root / "-store" / "manifest.txt"));
}

// The program itself: exit codes, and which stream each message goes to.
TEST(ReleaseProgramTest, ExitCodesAndStreams) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    TempDir root;
    const fs::path store = root / "store";
    writeTree(root / "build", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
    writeTree(root / "bad build", {{"x+y", "1"}});
    testing_support::writeFile(root / "bad.txt", "version 1\nfile x\n");

    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string out;  // standard output, exactly
        std::string err;  // a part of standard error
    };
    const std::vector<Case> cases = {
        {{"publish", arg(root / "build"), arg(store), "--version", "2"},
         0,
         "published version 2: 2 files, 9 bytes; 2 new contents, 9 bytes\n",
         ""},
        {{"publish", arg(root / "bad build"), arg(store), "--version", "3"},
         1,
         "",
         "refused: x+y: has the character '+'"},
        {{"verify", arg(store)},
         0,
         arg(store / "manifest.txt") + ": version 2, 2 files in 2 contents, 9 bytes: all present "
                                       "and intact\n",
         ""},
        {{"lint", arg(root / "bad.txt")},
         1,
         arg(root / "bad.txt") + ": line 2: needs a digest, a size and a path after \"file\"\n",
         ""},
        {{"sync", testing_support::testServer().httpUrl("www/none/"), arg(root / "dir")},
         3,
         "Checking for updates...\n" + testing_support::testServer().httpUrl("www/none/") +
             "manifest.txt answered 404\nNothing installed yet: try again later.\n",
         ""},
        {{"prune", arg(store), "--keep", "x"}, 2, "", "usage: mirask-release prune"},
        {{"publish", arg(root / "build"), arg(store), "--version", "1e30"},
         2,
         "",
         "usage: mirask-release publish"},
        {{"sync", "ftp://127.0.0.1/", arg(root / "dir")}, 2, "", "usage: mirask-release sync"},
        {{"--version"}, 0, "mirask-release " MIRASK_VERSION "\n", ""},
        {{}, 2, "", "usage: mirask-release COMMAND"},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& argument : c.arguments) name += argument + " ";
        const Result run = program(c.arguments);
        EXPECT_EQ(run.code, c.code) << name << "\n" << run.out << run.err;
        EXPECT_EQ(run.out, c.out) << name;
        EXPECT_TRUE(contains(run.err, c.err)) << name << "\n" << run.err;
    }
}

}  // namespace
