/*
 * Drives httpGet against the test server and compares its result, the body and the exact error
 * text with what launcher/http.h promises. Two helpers run one transfer each and gather it into a
 * Download, which the tests then inspect. Successes and failures are tables of URLs; a stopping
 * sink and deadlines have tests of their own. The deadline test also times each call and asks the
 * server afterwards how often one URL was requested.
 */
#include "launcher/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testing_support::pattern;
using testing_support::testServer;

struct Download {
    bool ok = false;
    // Preset to a text httpGet does not produce, so that a success which touches the error shows
    // up.
    std::string error = "previous error";
    std::string body;
    // Size of each chunk in order of arrival; filled by get() only, so getBy() leaves it empty.
    std::vector<std::uint64_t> chunks;
};

// With 0 the sink accepts everything. Otherwise it says stop on the chunk that brings the count to
// stopAfterChunks: with 1, the first chunk is stored, then 1 < 1 is false and the transfer should
// end there.
Download get(const std::string& url, std::size_t stopAfterChunks = 0) {
    Download d;
    d.ok = httpGet(
        url,
        [&](const char* bytes, std::uint64_t count) {
            d.chunks.push_back(count);
            d.body.append(bytes, count);
            return stopAfterChunks == 0 || d.chunks.size() < stopAfterChunks;
        },
        d.error);
    return d;
}

// The sink accepts every chunk, so a failure can only come from the transfer or its deadline.
Download getBy(const std::string& url, Deadline deadline) {
    Download d;
    d.ok = httpGet(
        url,
        [&](const char* bytes, std::uint64_t count) {
            d.body.append(bytes, count);
            return true;
        },
        d.error, deadline);
    return d;
}

// "cannot reach URL (error N)" with some decimal N.
bool isCannotReach(const std::string& error, const std::string& url) {
    std::string head = "cannot reach " + url + " (error ";
    if (!error.starts_with(head) || !error.ends_with(")")) return false;
    // What follows the head still carries the closing bracket, which the 1 takes off: "7)" gives
    // "7". The head ends in a space, so the bracket lies beyond it and the length cannot wrap
    // below zero.
    std::string number = error.substr(head.size(), error.size() - head.size() - 1);
    // The emptiness check is needed because an empty string also has no character outside the
    // digits.
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

class HttpGetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so a dead server is reported once
        // instead of as many wrong error texts.
        ASSERT_TRUE(server.running()) << "the test HTTP server is not running";
    }
    const testing_support::TestServer& server = testServer();
};

TEST_F(HttpGetTest, Successes) {
    struct Case {
        std::string url;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {server.httpUrl("bytes/0"), 0},
        {server.httpUrl("bytes/1"), 1},
        {server.httpUrl("bytes/5000000"), 5000000},
        {server.httpUrl("chunked/300000"), 300000},
        {server.httpUrl("redirect/2/bytes/70000"), 70000},
        {server.httpsUrl("bytes/200000"), 200000},
    };
    for (const auto& c : cases) {
        Download d = get(c.url);
        EXPECT_TRUE(d.ok) << c.url << ": " << d.error;
        EXPECT_EQ(d.error, "previous error") << c.url;
        EXPECT_EQ(d.body.size(), c.size) << c.url;
        // Compared outside EXPECT_EQ, which would print megabytes of body on a mismatch.
        EXPECT_TRUE(d.body == pattern(c.size)) << c.url << ": body differs from the pattern";
        for (auto chunk : d.chunks) {
            EXPECT_GE(chunk, 1u) << c.url;
            EXPECT_LE(chunk, 65536u) << c.url;
        }
        if (c.size == 0) {
            EXPECT_TRUE(d.chunks.empty()) << "sink called for an empty body";
        }
        // A chunk holds at most 65536 bytes, so even the 70000-byte body needs two.
        if (c.size > 65536) {
            EXPECT_GE(d.chunks.size(), 2u) << c.url;
        }
    }
}

TEST_F(HttpGetTest, FailuresGiveTheirExactText) {
    struct Case {
        std::string url;
        std::string expected;  // empty: "cannot reach URL (error N)"
    };
    auto answered = [](const std::string& url, int status) {
        return url + " answered " + std::to_string(status);
    };
    const std::string http = server.httpUrl("");
    // Wherever the server did answer, the text names the URL as the caller gave it. The 131072 of
    // the second cut row is exactly two chunks of the largest size, so a break that falls on a
    // chunk boundary must be noticed as well.
    const std::vector<Case> cases = {
        {http + "status/404/10", answered(http + "status/404/10", 404)},
        {http + "status/206/10", answered(http + "status/206/10", 206)},
        {http + "status/304/0", answered(http + "status/304/0", 304)},
        {http + "status/500/0", answered(http + "status/500/0", 500)},
        {http + "cut/100000/50000", "download of " + http + "cut/100000/50000 cut"},
        {http + "cut/200000/131072", "download of " + http + "cut/200000/131072 cut"},
        {http + "reset/1000000/300000", "download of " + http + "reset/1000000/300000 cut"},
        {http + "loop", ""},
        {http + "garbage", ""},
        {"http://127.0.0.1:" + std::to_string(server.refused) + "/bytes/1", ""},
        {"https://localhost:" + std::to_string(server.untrusted) + "/bytes/1", ""},
        // A redirect from HTTPS down to plain HTTP is refused.
        {server.httpsUrl("redirect-to?url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.http) +
                         "%2Fbytes%2F10"),
         ""},
        {"ftp://x/", "bad address ftp://x/"},
        {"not a url", "bad address not a url"},
        {"", "bad address "},
        {"/manifest.txt", "bad address /manifest.txt"},
        {"http://" + std::string(300, 'h') + "/",
         "bad address http://" + std::string(300, 'h') + "/"},
    };
    for (const auto& c : cases) {
        Download d = get(c.url);
        EXPECT_FALSE(d.ok) << c.url;
        // The error number belongs to the platform's client and differs between systems, so only
        // its form is checked.
        if (c.expected.empty()) {
            EXPECT_TRUE(isCannotReach(d.error, c.url)) << c.url << " gave: " << d.error;
        } else {
            EXPECT_EQ(d.error, c.expected) << c.url;
        }
    }
}

TEST_F(HttpGetTest, SinkThatStopsEndsTheTransfer) {
    // Far larger than one chunk, so there is still body left to deliver when the sink says stop.
    const std::string url = server.httpUrl("bytes/3000000");
    Download d = get(url, 1);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "download of " + url + " stopped");
    EXPECT_EQ(d.chunks.size(), 1u) << "the sink was called again after it said stop";
}

// Whatever the server does, a GET with a deadline is over soon after it; one the server
// finishes in time is whole.
TEST_F(HttpGetTest, DeadlineEndsTheGet) {
    using std::chrono::seconds;
    // At 2 bytes a second the body takes 20 s: a GET that ignores its deadline fails the bound
    // below rather than CTest's time-out.
    constexpr std::uint64_t size = 40;
    testing_support::Store store;
    store.publishText(pattern(size));
    // The store's base URL starts with the server's "www/" address. Cutting off that many
    // characters leaves the store's own path, which can then be put behind another route of the
    // same server.
    const std::string below = store.baseUrl().substr(server.httpUrl("www/").size());
    // An empty base gives a path without scheme and host, the form the redirect row needs for its
    // target.
    auto drip = [&](const std::string& base, int rate) {
        return base + "www-drip/" + std::to_string(rate) + "/manifest.txt/" + below +
               "manifest.txt";
    };
    const std::string http = server.httpUrl("");
    const std::string unasked = "bytes/2718281";  // no other test asks for it
    struct Case {
        std::string url;
        seconds ahead;  // the deadline, from the call
        bool whole;     // the server ends in time: the body arrives whole
    };
    // Only the redirect row may finish: its 40 bytes at 100 a second take 0.4 s of the 60 allowed.
    // It shows that a deadline does not harm a transfer that stays within it, even across two
    // hops.
    const std::vector<Case> cases = {
        {drip(http, 2), seconds(3), false},                         // 2 bytes a second
        {drip(server.httpsUrl(""), 2), seconds(3), false},          // the same through TLS
        {http + "stall/20", seconds(3), false},                     // no headers
        {http + "stall-body/1000/10/20", seconds(3), false},        // a body that stops
        {http + "redirect/2/" + drip("", 100), seconds(60), true},  // done in 0.4 s
        {http + unasked, seconds(-1), false},                       // passed before the call
    };
    for (const auto& c : cases) {
        // The deadline is counted from this same instant, so the time measured and the time
        // allowed have one origin.
        const auto start = std::chrono::steady_clock::now();
        Download d = getBy(c.url, start + c.ahead);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.whole) {
            EXPECT_TRUE(d.ok) << c.url << ": " << d.error;
            EXPECT_TRUE(d.body == pattern(size)) << c.url << ": body differs from the pattern";
        } else {
            EXPECT_FALSE(d.ok) << c.url;
            EXPECT_EQ(d.error, "download of " + c.url + " passed its deadline");
        }
        // A functional bound, generous for a loaded machine.
        EXPECT_LT(took, c.ahead + seconds(10)) << c.url;
    }
    // Must come after the loop, since it checks that the last row sent nothing. It uses the plain
    // overload, so no deadline can spoil the question itself.
    Download count = get(server.httpUrl("_count/" + unasked));
    EXPECT_TRUE(count.ok) << count.error;
    EXPECT_EQ(count.body, "0") << "a passed deadline still sent the request";
}

}  // namespace
