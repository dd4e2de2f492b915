/*
 * Checks httpGetRange against the test server: which answer it gives, what it does to the error
 * text, and which bytes reach the sink. getRange makes one call and gathers what it showed in a
 * Fetch, so that one table of server behaviours can be judged by the same expectations. A second
 * test reads back the request headers the server received. Both rely on the one fixed file size.
 */
#include "engine/http_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support.h"

// Names in failure messages.
void PrintTo(RangeAnswer answer, std::ostream* out) {
    *out << (answer == RangeAnswer::partial   ? "partial"
             : answer == RangeAnswer::ignored ? "ignored"
                                              : "failed");
}

namespace {

using testing_support::pattern;
using testing_support::testServer;

constexpr std::uint64_t total = 300000;  // the size of the server's /range/KIND/300000 file

struct Fetch {
    RangeAnswer answer = RangeAnswer::failed;
    // Filled before the call, so that a partial or ignored answer that touches the error text
    // shows up as a changed string.
    std::string error = "previous error";
    std::string body;
    std::vector<std::uint64_t> chunks;
};

Fetch getRange(const std::string& url, std::uint64_t offset, std::uint64_t length) {
    Fetch f;
    f.answer = httpGetRange(
        url, offset, length, total,
        [&](const char* bytes, std::uint64_t count) {
            // Each call's size is kept apart from the bytes, since the joined body would not show
            // an empty or oversized piece.
            f.chunks.push_back(count);
            f.body.append(bytes, count);
            return true;
        },
        f.error);
    return f;
}

class HttpGetRangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing server is not
        // reported as a row of wrong answers.
        ASSERT_TRUE(server.running()) << "the test HTTP server is not running";
    }
    const testing_support::TestServer& server = testServer();
};

TEST_F(HttpGetRangeTest, OnlyTheAskedRangeReachesTheSink) {
    enum Error { none, notAsked, answered, cut };
    struct Case {
        std::string url;
        std::uint64_t offset;
        std::uint64_t length;
        RangeAnswer answer;
        Error error;
        int status;               // for `answered`
        // Not zero for every failure: the long, cut and short rows fail after bytes have already
        // gone to the sink.
        std::uint64_t delivered;  // bytes of the range the sink gets, from its start
    };
    auto range = [&](const std::string& kind) {
        return server.httpUrl("range/" + kind + "/300000");
    };
    // The first rows cover the edges of a valid range: the first byte alone, the last byte alone
    // (299999-299999), and all but the first byte over HTTPS.
    const std::vector<Case> cases = {
        {range("exact"), 70000, 150000, RangeAnswer::partial, none, 0, 150000},
        {range("exact"), 0, 1, RangeAnswer::partial, none, 0, 1},
        {range("exact"), total - 1, 1, RangeAnswer::partial, none, 0, 1},
        {server.httpsUrl("range/exact/300000"), 1, total - 1, RangeAnswer::partial, none, 0,
         total - 1},
        {server.httpUrl("redirect/2/range/exact/300000"), 5, 70000, RangeAnswer::partial, none, 0,
         70000},
        // The server sends the whole file with 200: not one of its bytes is taken.
        {range("whole"), 1000, 2000, RangeAnswer::ignored, none, 0, 0},
        // A 206 that is not the asked range: judged on its headers, its body never read.
        {range("early"), 1000, 2000, RangeAnswer::failed, notAsked, 0, 0},
        {range("total"), 1000, 2000, RangeAnswer::failed, notAsked, 0, 0},
        {range("backwards"), 1000, 2000, RangeAnswer::failed, notAsked, 0, 0},
        {range("missing"), 1000, 2000, RangeAnswer::failed, notAsked, 0, 0},
        {range("twice"), 1000, 2000, RangeAnswer::failed, notAsked, 0, 0},
        {range("long-declared"), 1000, 2000, RangeAnswer::failed, notAsked, 0, 0},
        // A file of another size than the caller's; a 416 for the caller's own size is a refusal.
        {range("416-other"), 1000, 2000, RangeAnswer::failed, notAsked, 0, 0},
        {range("416"), 1000, 2000, RangeAnswer::failed, answered, 416, 0},
        {server.httpUrl("status/404/10"), 1000, 2000, RangeAnswer::failed, answered, 404, 0},
        // A body that runs past the range: the range is delivered, the rest is refused.
        {range("long"), 1000, 100000, RangeAnswer::failed, notAsked, 0, 100000},
        {range("cut"), 1000, 100000, RangeAnswer::failed, cut, 0, 50000},
        {range("short"), 1000, 100000, RangeAnswer::failed, cut, 0, 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " from " + std::to_string(c.offset));
        Fetch f = getRange(c.url, c.offset, c.length);
        EXPECT_EQ(f.answer, c.answer);
        switch (c.error) {
            case none:
                EXPECT_EQ(f.error, "previous error");
                break;
            case notAsked:
                EXPECT_EQ(f.error, c.url + " answered a range that was not asked for");
                break;
            case answered:
                EXPECT_EQ(f.error, c.url + " answered " + std::to_string(c.status));
                break;
            case cut:
                EXPECT_EQ(f.error, "download of " + c.url + " cut");
                break;
        }
        EXPECT_EQ(f.body.size(), c.delivered);
        // The expected bytes are the file up to the end of what came, less those before the
        // offset: 150000 bytes from 70000 are compared with pattern(220000) from 70000 on. With
        // nothing delivered, substr starts at the string's end, which is allowed and gives an
        // empty string.
        EXPECT_TRUE(f.body == pattern(c.offset + f.body.size()).substr(c.offset))
            << "the sink got bytes that are not the asked range's";
        for (auto chunk : f.chunks) {
            EXPECT_GE(chunk, 1u);
            EXPECT_LE(chunk, 65536u);
        }
    }
}

TEST_F(HttpGetRangeTest, SendsTheOneRangeAndNoAcceptEncoding) {
    // Through a redirect: the followed request must ask for the same range.
    Fetch f = getRange(server.httpUrl("redirect/1/range/exact/300000?sent"), 70000, 150000);
    ASSERT_EQ(f.answer, RangeAnswer::partial) << f.error;
    std::string sent;
    std::string error;
    ASSERT_TRUE(httpGet(
        server.httpUrl("_request/range/exact/300000?sent"),
        [&](const char* bytes, std::uint64_t count) {
            sent.append(bytes, count);
            return true;
        },
        error))
        << error;
    std::vector<std::string> ranges;
    for (std::size_t start = 0; start < sent.size();) {
        // Without a further line break find gives npos, which min turns into the end of the text;
        // start then passes it and the loop ends.
        std::size_t end = std::min(sent.find("\r\n", start), sent.size());
        std::string line = sent.substr(start, end - start);
        std::string lower = line;
        // Header names are case-insensitive, so a lowered copy is matched while the line as sent
        // is kept for the comparison. The cast is needed because tolower is undefined for most
        // negative values.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.starts_with("range:")) ranges.push_back(line);
        EXPECT_FALSE(lower.starts_with("accept-encoding:")) << line;
        start = end + 2;
    }
    // The last position is inclusive: 70000 + 150000 - 1 = 219999. Comparing the whole list also
    // fails on a missing or repeated Range header.
    EXPECT_EQ(ranges, std::vector<std::string>{"Range: bytes=70000-219999"}) << sent;
}

}  // namespace
