/*
 * Runs plan over small pairs of manifests and checks both its result and its use of the presence
 * test. A lambda takes the place of the disk: it records each call and answers from a set of
 * paths. The recorded calls are compared as well as the lists, because a needless question could
 * leave the plan itself unchanged.
 */
#include "update/plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace update {
namespace {

const std::string hashA(64, 'a');
const std::string hashB(64, 'b');

using Call = std::pair<std::string, std::uint64_t>;

struct PlanCase {
    const char* name;
    Manifest installed;
    Manifest target;
    std::set<std::string> presentPaths;  // the presence test answers true for these
    Plan expected;
    // The exact calls in order; an empty list means the presence test must not be asked.
    std::vector<Call> expectedCalls;
};

TEST(PlanTest, ListsDownloadsDeletionsAndPresenceCalls) {
    // In the mixed case, a matches but is absent, so it is asked about and fetched; change differs
    // in digest and is fetched unasked; gone sorts before keep and is removed; keep matches and is
    // present; new is not installed and is fetched. Digests and paths compare as exact text, so
    // letter case alone makes a difference: a path renamed that way is both fetched and removed.
    const std::vector<PlanCase> cases = {
        {"both empty", {}, {}, {}, {}, {}},
        {"fresh install in path order, no presence calls",
         {},
         {1, {{"b", {hashA, 1}}, {"a", {hashB, 2}}}},
         {"a", "b"},
         {{"a", "b"}, {}},
         {}},
        {"empty target removes everything",
         {1, {{"z", {hashA, 1}}, {"B", {hashA, 1}}, {"a/b", {hashA, 1}}}},
         {2, {}},
         {},
         {{}, {"B", "a/b", "z"}},
         {}},
        {"same entry and present: nothing",
         {1, {{"a", {hashA, 7}}}},
         {2, {{"a", {hashA, 7}}}},
         {"a"},
         {},
         {{"a", 7}}},
        {"same entry but missing locally",
         {1, {{"a", {hashA, 7}}}},
         {1, {{"a", {hashA, 7}}}},
         {},
         {{"a"}, {}},
         {{"a", 7}}},
        {"different size: fetched without a presence call",
         {1, {{"a", {hashA, 7}}}},
         {1, {{"a", {hashA, 8}}}},
         {"a"},
         {{"a"}, {}},
         {}},
        {"different hash: fetched without a presence call",
         {1, {{"a", {hashA, 7}}}},
         {1, {{"a", {hashB, 7}}}},
         {"a"},
         {{"a"}, {}},
         {}},
        {"hash differing only in letter case",
         {1, {{"a", {std::string(64, 'A'), 7}}}},
         {1, {{"a", {hashA, 7}}}},
         {"a"},
         {{"a"}, {}},
         {}},
        {"rename by letter case",
         {1, {{"Data/a.txt", {hashA, 3}}}},
         {1, {{"data/a.txt", {hashA, 3}}}},
         {"Data/a.txt", "data/a.txt"},
         {{"data/a.txt"}, {"Data/a.txt"}},
         {}},
        {"only versions differ",
         {1, {{"a", {hashA, 1}}, {"b", {hashB, 2}}}},
         {9, {{"a", {hashA, 1}}, {"b", {hashB, 2}}}},
         {"a", "b"},
         {},
         {{"a", 1}, {"b", 2}}},
        {"mixed, calls in path order with the target's path and size",
         {1,
          {{"keep", {hashA, 10}}, {"gone", {hashA, 1}}, {"change", {hashA, 1}}, {"a", {hashB, 4}}}},
         {2,
          {{"keep", {hashA, 10}}, {"new", {hashB, 5}}, {"change", {hashB, 1}}, {"a", {hashB, 4}}}},
         {"keep"},
         {{"a", "change", "new"}, {"gone"}},
         {{"a", 4}, {"keep", 10}}},
    };
    for (const auto& c : cases) {
        std::vector<Call> calls;
        Plan result = plan(c.installed, c.target, [&](const std::string& path, std::uint64_t size) {
            calls.emplace_back(path, size);
            return c.presentPaths.contains(path);
        });
        // The two lists are compared apart so that a failure shows which one is wrong.
        EXPECT_EQ(result.fetch, c.expected.fetch) << c.name;
        EXPECT_EQ(result.remove, c.expected.remove) << c.name;
        EXPECT_EQ(calls, c.expectedCalls) << c.name;
    }
}

// The launcher passes a plain function pointer; the template must take one.
bool alwaysPresent(const std::string&, std::uint64_t) { return true; }

TEST(PlanTest, TakesAPlainFunctionPointer) {
    Manifest m{1, {{"a", {hashA, 1}}}};
    bool (*present)(const std::string&, std::uint64_t) = alwaysPresent;
    // Identical manifests with every file present leave nothing to do, so both lists are empty.
    EXPECT_EQ(plan(m, m, present), Plan{});
}

}  // namespace
}  // namespace update
