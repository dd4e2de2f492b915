/*
 * Checks that patch lists survive writing and reading, and that departures from the format make
 * the reader return false. The digests are one letter repeated, so their alphabetical order shows
 * at a glance whether a list is in order.
 */
#include "update/patch_list.h"

#include <gtest/gtest.h>

namespace {

const std::string a(64, 'a');
const std::string b(64, 'b');
const std::string c(64, 'c');

TEST(PatchListTest, WrittenListsReadBack) {
    // The last list is ordered by new digest, then old: b to a, a to c, b to c. Its first size has
    // 15 digits, the longest accepted.
    const std::vector<std::vector<update::PatchOffer>> lists = {
        {},
        {{a, b, 1}},
        {{b, a, 123456789012345}, {a, c, 40}, {b, c, 7}},
    };
    for (const auto& offers : lists) {
        // The leftover offer must be gone after reading, even when the list read is empty.
        std::vector<update::PatchOffer> read{{c, b, 9}};
        ASSERT_TRUE(update::parsePatchList(update::writePatchList(offers), read));
        EXPECT_EQ(read, offers);
    }
}

TEST(PatchListTest, AnyDeparturePutsTheWholeListAside) {
    // Valid on its own after the first line, so the repeated-line case is refused for the
    // repetition alone.
    const std::string line = a + " " + b + " 10\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another version", "patches 2\n"},
        {"no LF after the first line", "patches 1"},
        {"CR LF", "patches 1\r\n"},
        {"last line without LF", "patches 1\n" + a + " " + b + " 10"},
        {"upper-case digest", "patches 1\n" + std::string(64, 'A') + " " + b + " 10\n"},
        {"short digest", "patches 1\n" + a.substr(1) + " " + b + " 10\n"},
        {"same content twice", "patches 1\n" + a + " " + a + " 10\n"},
        {"size 0", "patches 1\n" + a + " " + b + " 0\n"},
        {"leading zero", "patches 1\n" + a + " " + b + " 010\n"},
        {"sixteen digits", "patches 1\n" + a + " " + b + " 1234567890123456\n"},
        {"sign", "patches 1\n" + a + " " + b + " +10\n"},
        {"two spaces", "patches 1\n" + a + "  " + b + " 10\n"},
        {"trailing space", "patches 1\n" + a + " " + b + " 10 \n"},
        {"repeated line", "patches 1\n" + line + line},
        {"out of order", "patches 1\n" + c + " " + b + " 1\n" + a + " " + b + " 1\n"},
        {"empty line", "patches 1\n\n"},
        {"at the limit", "patches 1\n" + std::string(update::patchListLimit, '\n')},
    };
    for (const auto& c : cases) {
        std::vector<update::PatchOffer> offers;
        EXPECT_FALSE(update::parsePatchList(c.text, offers)) << c.name;
    }
}

}  // namespace
