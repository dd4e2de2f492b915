/*
 * Tests by tables which request targets name a file of the store and which Cache-Control value a
 * store path gets. Both functions under test work on text alone, so neither a server nor a store
 * on disk is needed.
 */
#include <gtest/gtest.h>

#include "release/serve.h"

namespace {

TEST(ReleaseServeTargetTest, OnlyTheNamesOfTheStoreLayoutAreServable) {
    // `sha` and `sha2` have to differ, because a patch from a content to itself is no patch name.
    const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string sha2 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    // An empty `relative` can stand for a refusal because no servable target maps to an empty
    // path.
    struct Case {
        std::string target;
        std::string relative;  // empty: not servable
    };
    // Many refused rows are one step away from a served form, to pin down its edges: a digest of
    // 63 or 65 digits or with capitals, a release number of ten digits where nine pass, a doubled
    // or trailing '/'. Dropping a row leaves its edge untested.
    const std::vector<Case> cases = {
        {"/manifest.txt", "manifest.txt"},
        {"/manifest.txt?cache=bust", "manifest.txt"},
        {"/files/" + sha, "files/" + sha},
        {"/releases/12.txt", "releases/12.txt"},
        {"/releases/999999999.txt", "releases/999999999.txt"},
        {"/patches/" + sha + "-" + sha2, "patches/" + sha + "-" + sha2},
        {"/patches/" + sha + "-" + sha2 + "?x=1", "patches/" + sha + "-" + sha2},
        {"/patchlists/" + sha, "patchlists/" + sha},
        {"/", ""},
        {"", ""},
        {"manifest.txt", ""},
        {"//manifest.txt", ""},
        {"/./manifest.txt", ""},
        {"/manifest.txt/", ""},
        {"/Manifest.txt", ""},
        {"/%6danifest.txt", ""},
        {"/../manifest.txt", ""},
        {"/files/../manifest.txt", ""},
        {"/files/" + sha + "/../../etc/passwd", ""},
        {"/files/%2e%2e/%2e%2e/etc/passwd", ""},
        {"/files%2F..%2F..%2Fetc%2Fpasswd", ""},
        {"/files/" + sha.substr(1), ""},
        {"/files/" + sha + "0", ""},
        {"/files/" + sha + ".tmp", ""},
        {"/files/0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", ""},
        {"/files/", ""},
        {"/releases/.txt", ""},
        {"/releases/1234567890.txt", ""},
        {"/releases/-1.txt", ""},
        {"/releases/1.txt.tmp", ""},
        {"/releases/../manifest.txt", ""},
        {"/mirask-release.lock", ""},
        {"/patches/" + sha, ""},
        {"/patches/" + sha + "-" + sha, ""},  // a patch joins two contents
        {"/patches/" + sha + "_" + sha2, ""},
        {"/patches/" + sha + "-" + sha2 + ".tmp", ""},
        {"/patches/" + sha + "-" + sha2 + "/../../manifest.txt", ""},
        {"/patchlists/" + sha + "-" + sha2, ""},
        {"/patchlists/" + sha + ".tmp", ""},
        {"/Patches/" + sha + "-" + sha2, ""},
        {"http://127.0.0.1/manifest.txt", ""},
    };
    for (const auto& c : cases) {
        // A target that is accepted without setting `relative` would keep this text and fail the
        // comparison below.
        std::string relative = "untouched";
        const bool servable = release::servableTarget(c.target, relative);
        EXPECT_EQ(servable, !c.relative.empty()) << c.target;
        if (servable) {
            EXPECT_EQ(relative, c.relative) << c.target;
        }
    }
    // The paths have no leading '/', as servableTarget yields them; with one, no folder would
    // match and the answer would be no-cache for all of them.
    EXPECT_EQ(release::cacheControlFor("manifest.txt"), "no-cache");
    EXPECT_EQ(release::cacheControlFor("releases/3.txt"), "no-cache");
    for (const std::string& name :
         {"files/" + sha, "indexes/" + sha, "patches/" + sha + "-" + sha2, "patchlists/" + sha}) {
        EXPECT_EQ(release::cacheControlFor(name), "public, max-age=31536000, immutable") << name;
    }
}

// Signatures are named by a digest like contents, but that of the manifest they sign and not of
// their own text. The text under one name can therefore change, and a year in a cache would keep
// an expired signature in use.
TEST(ReleaseServeTargetTest, SignaturesAreServedByDigestAndNeverCachedForGood) {
    const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // One expected path does for both accepted rows, because the query is dropped before matching.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/signatures/" + sha, true},           {"/signatures/" + sha + "?x=1", true},
        {"/signatures/" + sha + ".tmp", false}, {"/signatures/" + sha.substr(1), false},
        {"/signatures/../manifest.txt", false}, {"/signatures/", false},
        {"/Signatures/" + sha, false},
    };
    for (const auto& [target, servable] : cases) {
        std::string relative;
        EXPECT_EQ(release::servableTarget(target, relative), servable) << target;
        if (servable) {
            EXPECT_EQ(relative, "signatures/" + sha) << target;
        }
    }
    // `sign` renews a signature under the same name.
    EXPECT_EQ(release::cacheControlFor("signatures/" + sha), "no-cache");
}

}  // namespace
