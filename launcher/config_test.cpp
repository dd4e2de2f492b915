/*
 * Checks how a server address is read, first from plain strings and then from a real launcher.cfg.
 * The table test needs no disk, while the folder test points the shared install folder at a
 * temporary directory, which readBaseUrl() then reads. The last test guards the address built into
 * the program.
 */
#include "launcher/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/local_files.h"
#include "tests/support.h"

namespace {

TEST(ConfigTest, BaseUrlFromText) {
    const std::string fallback = "https://default.example/live/";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Only an exact "url=" at the start of a line counts, and its value is kept as it stands. An
    // empty last value still replaces the earlier address instead of falling back, so the added
    // slash is all that remains: "/".
    const std::vector<Case> cases = {
        {"empty file", "", fallback},
        {"only other lines", "# comment\nname=x\n\n", fallback},
        {"value ending in slash", "url=http://a/b/\n", "http://a/b/"},
        {"slash appended", "url=http://a/b", "http://a/b/"},
        {"CR LF line ends", "url=http://a/b\r\nother\r\n", "http://a/b/"},
        {"two CRs keep one", "url=http://a/b\r\r\n", "http://a/b\r/"},
        {"last line wins", "url=http://first/\nurl=http://second/\n", "http://second/"},
        {"empty last value", "url=http://first/\nurl=\n", "/"},
        {"blanks after the value stay", "url=http://a/  \n", "http://a/  /"},
        {"capitals ignored", "URL=http://a/\n", fallback},
        {"leading blank ignored", " url=http://a/\n", fallback},
        {"byte-order mark ignored", "\xEF\xBB\xBFurl=http://a/\n", fallback},
        {"last line without LF", "x=1\nurl=http://a/", "http://a/"},
        {"blank around equals sign", "url =http://a/\n", fallback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(baseUrlFromConfig(c.text, fallback), c.expected) << c.name;
    }
}

TEST(ConfigTest, ReadsLauncherCfgOfTheFolderEveryTime) {
    testing_support::TempDir dir;
    setFolder(dir.path());
    EXPECT_EQ(readBaseUrl(), defaultBaseUrl) << "missing file gives the default";
    testing_support::writeFile(dir / "launcher.cfg", "url=http://127.0.0.1:1/a\n");
    EXPECT_EQ(readBaseUrl(), "http://127.0.0.1:1/a/");
    // The second file differs in port and path, so an address remembered from the first read would
    // fail here.
    testing_support::writeFile(dir / "launcher.cfg", "url=http://127.0.0.1:2/b/\n");
    EXPECT_EQ(readBaseUrl(), "http://127.0.0.1:2/b/");
}

TEST(ConfigTest, DefaultIsHttpsEndingInSlash) {
    std::string url = defaultBaseUrl;
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_TRUE(url.ends_with("/"));
}

}  // namespace
