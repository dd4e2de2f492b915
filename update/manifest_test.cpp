/*
 * Checks the manifest reader, writer and path rule against tables of inputs with exact expected
 * results. The reader's tests put stale data in the output first and compare the whole Manifest
 * afterwards, so they pin both the verdict and what a refusal leaves behind. The writer's tests
 * compare complete strings, then feed written text back through parse to show that the canonical
 * form is stable. The tests share only constant digests and a line builder, so they can run in any
 * order.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update {
namespace {

const std::string hashA(64, 'a');
const std::string hashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Joins the parts without checking them and adds no LF. The size is passed as text so that a case
// can spell leading zeros or too many digits.
std::string fileLine(const std::string& hash, const std::string& size, const std::string& path) {
    return "file " + hash + " " + size + " " + path;
}

struct ValidCase {
    const char* name;
    std::string text;
    Manifest expected;
};

TEST(ParseTest, AcceptsValidTexts) {
    // Several cases sit on the accepted bounds: nine digits for a version and twelve for a size.
    // Leading zeros count towards the length but not the value, so 000000000012 is read as 12.
    const std::vector<ValidCase> cases = {
        {"version line with LF", "version 3\n", {3, {}}},
        {"version line without LF", "version 3", {3, {}}},
        {"CR LF line end", "version 3\r\n", {3, {}}},
        {"line of a single CR is empty", "\r\nversion 3\n\r\n", {3, {}}},
        {"empty lines anywhere",
         "\n\nversion 3\n\n" + fileLine(hashA, "1", "a") + "\n\n\n",
         {3, {{"a", {hashA, 1}}}}},
        {"leading zeros in version", "version 007", {7, {}}},
        {"all-zero version", "version 000000000", {0, {}}},
        {"largest version", "version 999999999", {999999999, {}}},
        {"file line before version line",
         fileLine(hashA, "5", "x") + "\nversion 1\n",
         {1, {{"x", {hashA, 5}}}}},
        {"size zero", "version 1\n" + fileLine(hashA, "0", "a"), {1, {{"a", {hashA, 0}}}}},
        {"twelve-digit size with leading zeros",
         "version 1\n" + fileLine(hashA, "000000000012", "a"),
         {1, {{"a", {hashA, 12}}}}},
        {"largest size",
         "version 1\n" + fileLine(hashA, "999999999999", "a"),
         {1, {{"a", {hashA, 999999999999ULL}}}}},
        {"path with spaces",
         "version 1\n" + fileLine(hashB, "2", "My Docs/read me.txt"),
         {1, {{"My Docs/read me.txt", {hashB, 2}}}}},
        {"two spaces before the path give a leading space",
         "version 1\n" + fileLine(hashA, "2", " a"),
         {1, {{" a", {hashA, 2}}}}},
        {"keys keep their case",
         "version 1\n" + fileLine(hashA, "1", "Data/A.txt"),
         {1, {{"Data/A.txt", {hashA, 1}}}}},
        {"CR LF on file lines",
         "version 2\r\n" + fileLine(hashA, "1", "b") + "\r\n" + fileLine(hashB, "2", "a") + "\r\n",
         {2, {{"a", {hashB, 2}}, {"b", {hashA, 1}}}}},
    };
    for (const auto& c : cases) {
        // Version 99 and the stale entry must both disappear; a parse that only added to its
        // argument would fail the comparison.
        Manifest result{99, {{"stale", {hashB, 9}}}};
        EXPECT_TRUE(parse(c.text, result)) << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

struct InvalidCase {
    const char* name;
    std::string text;
    Manifest partial;  // what the lines before the bad one stored
};

TEST(ParseTest, RefusesInvalidTextsKeepingEarlierLines) {
    const std::string v1 = "version 1\n";
    const std::string lineA = fileLine(hashA, "1", "a") + "\n";
    const Manifest justV1{1, {}};
    // Reading must stop at the bad line: after "bogus" the valid line for b is never stored, so
    // the expected result holds a alone. For a repeated path the first entry stays, with hashA and
    // size 1. A text that only lacks its version line keeps its file entries and version 0.
    const std::vector<InvalidCase> cases = {
        {"empty text", "", {}},
        {"ten-digit version", "version 1000000000", {}},
        {"version without number", "version ", {}},
        {"version without space", "version", {}},
        {"capitalised keyword", "Version 3", {}},
        {"two spaces after version", "version  3", {}},
        {"plus sign", "version +3", {}},
        {"minus sign", "version -3", {}},
        {"trailing space", "version 3 ", {}},
        {"leading space", " version 3", {}},
        {"trailing tab", "version 3\t", {}},
        {"two version lines", "version 3\nversion 3\n", {3, {}}},
        {"thirteen-digit size", v1 + fileLine(hashA, "1000000000000", "a"), justV1},
        {"empty size", v1 + "file " + hashA + "  a", justV1},
        {"63-digit hash", v1 + fileLine(hashA.substr(1), "1", "a"), justV1},
        {"65-digit hash", v1 + fileLine(hashA + "a", "1", "a"), justV1},
        {"upper-case hash digit", v1 + fileLine("A" + hashA.substr(1), "1", "a"), justV1},
        {"non-hex hash byte", v1 + fileLine("g" + hashA.substr(1), "1", "a"), justV1},
        {"line ends after the size", v1 + "file " + hashA + " 1", justV1},
        {"empty path", v1 + fileLine(hashA, "1", ""), justV1},
        {"no space after the hash", v1 + "file " + hashA, justV1},
        {"dot-dot path", v1 + fileLine(hashA, "1", "../x"), justV1},
        {"double slash path", v1 + fileLine(hashA, "1", "a//b"), justV1},
        {"same path twice", v1 + lineA + fileLine(hashB, "2", "a"), {1, {{"a", {hashA, 1}}}}},
        {"paths equal ignoring case",
         v1 + fileLine(hashA, "1", "Data/A.txt") + "\n" + fileLine(hashA, "1", "data/a.txt"),
         {1, {{"Data/A.txt", {hashA, 1}}}}},
        {"two CRs before LF", v1 + fileLine(hashA, "1", "a") + "\r\r\n", justV1},
        {"byte-order mark", "\xEF\xBB\xBFversion 1\n", {}},
        {"comment line", v1 + "# release notes\n", justV1},
        {"tab after keyword", "version\t1\n", {}},
        {"file lines without version line", lineA, {0, {{"a", {hashA, 1}}}}},
        {"third line bad",
         v1 + lineA + "bogus\n" + fileLine(hashB, "2", "b"),
         {1, {{"a", {hashA, 1}}}}},
    };
    for (const auto& c : cases) {
        // These values differ from every expected partial result, so a refusal that left the
        // argument untouched would be noticed.
        Manifest result{42, {{"stale", {hashB, 9}}}};
        EXPECT_FALSE(parse(c.text, result)) << c.name;
        EXPECT_EQ(result, c.partial) << c.name;
    }
}

TEST(WriteTest, WritesCanonicalForm) {
    EXPECT_EQ(write(Manifest{}), "version 0\n");
    EXPECT_EQ(write(Manifest{}).size(), 10u);

    // The entries are listed out of order; the map sorts them, so bin/game.dat is written first.
    Manifest release{12, {{"readme.txt", {hashB, 0}}, {"bin/game.dat", {hashA, 512}}}};
    EXPECT_EQ(write(release),
              "version 12\nfile " + hashA + " 512 bin/game.dat\nfile " + hashB + " 0 readme.txt\n");

    Manifest cased{1, {{"b", {hashA, 1}}, {"A", {hashA, 2}}}};
    EXPECT_EQ(write(cased), "version 1\nfile " + hashA + " 2 A\nfile " + hashA + " 1 b\n");

    // Not validated: whatever a caller built is written as it stands.
    Manifest odd{-5, {{"../x", {"", 3}}}};
    // The empty digest leaves two spaces in a row after the keyword.
    EXPECT_EQ(write(odd), "version -5\nfile  3 ../x\n");
}

TEST(WriteTest, PathOrderIsByteOrder) {
    // The first differing byte decides: 'D' (0x44) sorts before 'd' (0x64), and '.' (0x2E) before
    // '/' (0x2F), so data.pak precedes the contents of the data folder. Sorting without regard to
    // case would give another order.
    Manifest m{1,
               {{"data/sub/x", {hashA, 1}},
                {"data/a.txt", {hashA, 1}},
                {"data.pak", {hashA, 1}},
                {"Data/b.txt", {hashA, 1}}}};
    std::string expected = "version 1\n";
    for (const char* path : {"Data/b.txt", "data.pak", "data/a.txt", "data/sub/x"}) {
        expected += "file " + hashA + " 1 " + path + "\n";
    }
    EXPECT_EQ(write(m), expected);
}

TEST(WriteTest, RoundTrip) {
    Manifest parsed;
    // The input is valid but not canonical: leading zeros, entries out of order and no final LF.
    // ASSERT ends the test on failure, since the steps below need the parsed value.
    ASSERT_TRUE(parse("version 007\n" + fileLine(hashA, "012", "z/y") + "\n" +
                          fileLine(hashB, "0", "My Docs/read me.txt"),
                      parsed));
    const std::string canonical = write(parsed);
    EXPECT_EQ(canonical,
              "version 7\nfile " + hashB + " 0 My Docs/read me.txt\nfile " + hashA + " 12 z/y\n");

    Manifest again;
    ASSERT_TRUE(parse(canonical, again));
    EXPECT_EQ(again, parsed);
    EXPECT_EQ(write(again), canonical);
}

TEST(SafePathTest, AcceptsPlainRelativePaths) {
    for (const std::string path :
         {"a", "readme.txt", "bin/game.dat", "My Docs/read me.txt", "data/.hidden", ".config",
          "a..b", "x-1_y.2", "A/B/C", " a", "Data/A.txt", "data/a.txt"}) {
        EXPECT_TRUE(safePath(path)) << path;
    }
    EXPECT_TRUE(safePath(std::string(200, 'x')));
    // 99 + 1 + 100 = 200 bytes: the slash counts towards the limit.
    EXPECT_TRUE(safePath(std::string(99, 'a') + "/" + std::string(100, 'b')));
}

TEST(SafePathTest, RefusesEverythingElse) {
    // The length cases are 0, 201 and 100 + 1 + 100 = 201 bytes. The string with a zero byte is
    // built with an explicit length, because the plain literal would end at that byte and become
    // the acceptable path "a".
    const std::vector<std::string> refused = {
        // length
        "", std::string(201, 'x'), std::string(100, 'a') + "/" + std::string(100, 'b'),
        // slashes
        "/a", "a/", "/", "a//b",
        // dot components
        ".", "..", "./a", "a/./b", "../a", "a/../b", "a/..",
        // last byte of a component
        "a.", "a /b", "dir./x", "x/y ", "...",
        // bytes outside the set
        "a\\b", "C:", "a:b", "a*b", "a?b", "a|b", "a+b", "a@b", "a\"b", "a<b", "a>b", "a\tb",
        "a\rb", "a\nb", std::string("a\0b", 3), "caf\xC3\xA9", "\x80", "a\x7F"};
    for (const auto& path : refused) {
        EXPECT_FALSE(safePath(path)) << '"' << path << '"';
    }
}

}  // namespace
}  // namespace update
