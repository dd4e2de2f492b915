/*
 * Holds release::lintText to the launcher's own verdict: the first two tests put each text through
 * both lintText and launcherAccepts, which must agree on refusal in one and on acceptance in the
 * other. The refusals are compared with an exact line number and wording, so rewording a message
 * in the linter means changing it here too. The last test runs the lint command on real files and
 * looks at exit code, output and error text.
 */
#include "release/lint.h"

#include <gtest/gtest.h>

#include "launcher/release_rules.h"
#include "release/test_support.h"
#include "tests/support.h"

namespace {

using namespace release_test;

// Both have the valid digest form and differ from each other, so a case can list two distinct
// contents.
const std::string hashA(64, 'a');
const std::string hashB(64, 'b');

// Takes the size as text so that a case can pass malformed or zero-padded forms, such as "-1" or
// "000000000012". Nothing is checked here.
std::string fileLine(const std::string& hash, const std::string& size, const std::string& path) {
    return "file " + hash + " " + size + " " + path + "\n";
}

// What the launcher itself accepts: the parser, then the update check.
bool launcherAccepts(const std::string& text) {
    // The order matters: an oversized text is never parsed, and refusedPaths sees only a manifest
    // that parse has accepted. The bound is strict: 1048575 bytes pass, 1048576 do not.
    update::Manifest manifest;
    return text.size() < 1048576 && update::parse(text, manifest) && refusedPaths(manifest).empty();
}

TEST(ReleaseLintTest, NamesTheFirstBadLineAndWhy) {
    struct Case {
        std::string text;
        std::size_t line;
        std::string reason;
    };
    const std::string v = "version 1\n";
    const std::vector<Case> cases = {
        {"", 0, "has no version line"},
        {fileLine(hashA, "1", "a"), 0, "has no version line"},
        {"version\n", 1, "is neither a \"version N\" line nor a \"file SHA256 SIZE PATH\" line"},
        {"Version 1\n", 1, "is neither a \"version N\" line nor a \"file SHA256 SIZE PATH\" line"},
        {"version 1000000000\n", 1, "has a bad version number (1 to 9 digits expected)"},
        {"version -1\n", 1, "has a bad version number (1 to 9 digits expected)"},
        {"version 1 \n", 1, "has a bad version number (1 to 9 digits expected)"},
        {"\n\r\nversion 1\nversion 2\n", 4, "is a second version line (the first is line 3)"},
        {v + "file " + hashA + " 1\n", 2, "needs a digest, a size and a path after \"file\""},
        {v + fileLine(hashA.substr(1), "1", "a"), 2,
         "has a bad digest (64 lowercase hexadecimal digits expected)"},
        {v + fileLine(std::string(64, 'A'), "1", "a"), 2,
         "has a bad digest (64 lowercase hexadecimal digits expected)"},
        {v + fileLine(hashA, "1234567890123", "a"), 2, "has a bad size (1 to 12 digits expected)"},
        {v + fileLine(hashA, "-1", "a"), 2, "has a bad size (1 to 12 digits expected)"},
        {v + fileLine(hashA, "1", "a") + fileLine(hashA, "1", "../a"), 3,
         "has an unsafe path: ../a has a '..' component"},
        {v + fileLine(hashA, "1", "dir/"), 2, "has an unsafe path: dir/ ends with '/'"},
        {v + fileLine(hashA, "1", "a:b"), 2,
         "has an unsafe path: a:b has the character ':' (only letters, digits, space, '-', '.' "
         "and '_' are allowed)"},
        {v + fileLine(hashA, "1", "trailing."), 2,
         "has an unsafe path: trailing. has a component ending in '.' (trailing.)"},
        {v + fileLine(hashA, "1", std::string(201, 'x')), 2,
         "has an unsafe path: " + std::string(201, 'x') + " is 201 bytes long (at most 200)"},
        {v + fileLine(hashA, "1", "Data/A.txt") + "\n" + fileLine(hashB, "2", "data/a.TXT"), 4,
         "repeats the path Data/A.txt of line 2 (paths must differ in more than letter case)"},
        {v + fileLine(hashA, "1", "z") + fileLine(hashA, "1", "sub/COM1.log"), 3,
         "lists sub/COM1.log, which the update check refuses: it names a windows device"},
        {v + fileLine(hashA, "1", "x.part") + fileLine(hashA, "1", "x"), 2,
         "lists x.part, which the update check refuses: it is the temporary name of x"},
        {v + fileLine(hashA, "1", "Launcher.cfg"), 2,
         "lists Launcher.cfg, which the update check refuses: it is one of the launcher's own "
         "files"},
        {v + std::string(1048576, '\n'), 0,
         "is 1048586 bytes; the launcher reads manifests below 1048576 bytes"},
    };
    for (const auto& c : cases) {
        const release::LintResult result = release::lintText(c.text);
        EXPECT_FALSE(result.valid) << c.reason;
        EXPECT_EQ(result.line, c.line) << c.reason;
        EXPECT_EQ(result.reason, c.reason);
        // Without this check a rule that exists only in the linter would go unnoticed, and it
        // would refuse manifests that players' launchers take.
        EXPECT_FALSE(launcherAccepts(c.text)) << "lint is stricter than the launcher: " << c.reason;
    }
}

TEST(ReleaseLintTest, AcceptsWhatTheLauncherAccepts) {
    // These sit at the edges of what is accepted: no final line end, CR LF, a version after a file
    // line, 9-digit version and 12-digit size. In the last text launcher.cfg passes inside a
    // folder, and x.part passes because no x is listed beside it.
    const std::vector<std::string> texts = {
        "version 0",
        "\r\nversion 999999999\r\n" + fileLine(hashA, "000000000012", "My Docs/read me.txt"),
        fileLine(hashA, "0", "a") + "version 3\n" + fileLine(hashB, "999999999999", "sub/a"),
        "version 1\n" + fileLine(hashA, "1", "data/launcher.cfg") + fileLine(hashA, "1", "x.part"),
    };
    for (const auto& text : texts) {
        const release::LintResult result = release::lintText(text);
        EXPECT_TRUE(result.valid) << text << ": line " << result.line << " " << result.reason;
        update::Manifest parsed;
        // Must stop the test on failure, since comparing with a manifest that parse refused would
        // prove nothing.
        ASSERT_TRUE(update::parse(text, parsed));
        EXPECT_EQ(result.manifest, parsed);
        EXPECT_TRUE(launcherAccepts(text));
    }
}

TEST(ReleaseLintTest, CommandPrintsTheVerdict) {
    testing_support::TempDir dir;
    testing_support::writeFile(
        dir / "good.txt", "version 4\n" + fileLine(hashA, "1536", "a") + fileLine(hashB, "2", "b"));
    testing_support::writeFile(dir / "bad.txt", "version 4\n\nfile x\n");
    // The sizes come from the manifest alone, as no file a or b exists here: 1536 + 2 = 1538
    // bytes, and 1538 / 1024 is shown as 1.5 KiB.
    const Result good = tool({"lint", arg(dir / "good.txt")});
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.out,
              arg(dir / "good.txt") + ": valid, version 4, 2 files, 1538 bytes (1.5 KiB)\n");
    // A refused manifest is a verdict and goes to standard output, while an unreadable file is
    // reported on the error stream; both exit with 1.
    const Result bad = tool({"lint", arg(dir / "bad.txt")});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, arg(dir / "bad.txt") +
                           ": line 3: needs a digest, a size and a path after \"file\"\n");
    const Result missing = tool({"lint", arg(dir / "none.txt")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.err.starts_with("cannot read " + arg(dir / "none.txt"))) << missing.err;
}

}  // namespace
