#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "launcher/sha256.h"
#include "release/s3/s3_config.h"
#include "release/s3/s3_sign.h"
#include "tests/support.h"

namespace {

using release::s3::Credentials;
using release::s3::Pairs;
using release::s3::SignedRequest;

// Bytes from 0x80 up pass through as they are, so UTF-8 text stays UTF-8 in the JSON. The loop
// variable must be unsigned: as a negative char such a byte would count as below 0x20 and be
// escaped.
std::string json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The array form keeps the order of the pairs, which the out-of-order query case depends on:
// {{"uploads", ""}} becomes [["uploads",""]]. The object form is for headers, with the names as
// keys.
std::string json(const Pairs& pairs, bool asObject) {
    std::string out = asObject ? "{" : "[";
    for (const auto& [name, value] : pairs) {
        // Before the first pair `out` holds just the opening bracket, so a size above 1 means that
        // a pair precedes this one.
        if (out.size() > 1) out += ",";
        out +=
            asObject ? json(name) + ":" + json(value) : "[" + json(name) + "," + json(value) + "]";
    }
    return out + (asObject ? "}" : "]");
}

// `request.payloadSha256` stays empty in the table; the test fills it in from `body` before
// signing.
struct Case {
    const char* what;
    SignedRequest request;
    std::string body;
    Credentials credentials;
    std::string region;
};

// Our signer and botocore sign the same requests; the signatures must match. Each row aims at
// a rule that Debian's libcurl signer gets wrong, or that a hand-written one easily misses.
TEST(S3SignTest, SignaturesMatchBotocore) {
    const Credentials plain{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    const Credentials session{"ASIAEXAMPLE", "secret/with+signs", "token/with+signs=="};
    // The braces follow the field order of SignedRequest: method, host, path, query, headers,
    // payload hash.
    const std::vector<Case> cases = {
        {"a plain GET of a key",
         {"GET", "127.0.0.1:9000", "/games/files/abc", {}, {}, {}},
         "",
         plain,
         "us-east-1"},
        {"a listing: prefix with '/', parameters out of order",
         {"GET",
          "127.0.0.1:9000",
          "/games",
          {{"prefix", "studio/live/"}, {"list-type", "2"}, {"continuation-token", "a+b/c=="}},
          {},
          {}},
         "",
         plain,
         "us-east-1"},
        {"?uploads has an empty value",
         {"POST",
          "s3.eu-west-1.amazonaws.com",
          "/games/studio/files/x",
          {{"uploads", ""}},
          {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-cache"}},
          {}},
         "",
         plain,
         "eu-west-1"},
        {"a part: two parameters, a body",
         {"PUT",
          "games.s3.us-east-2.amazonaws.com",
          "/files/abc",
          {{"uploadId", "2~abc.DEF_g-h"}, {"partNumber", "10"}},
          {},
          {}},
         "part bytes",
         plain,
         "us-east-2"},
        {"a path that needs encoding, never normalised",
         {"PUT", "127.0.0.1:9000", "/games/a b/./../c+d=e/%41/\xc3\xa9t\xc3\xa9//x", {}, {}, {}},
         "x",
         plain,
         "us-east-1"},
        {"headers sharing a prefix, values with runs of spaces",
         {"PUT",
          "127.0.0.1:9000",
          "/games/manifest.txt",
          {},
          {{"x-amz-meta-sha256", "  abc  "},
           {"x-amz-meta-sha", "a   b"},
           {"If-Match", "\"etag\""},
           {"Cache-Control", "no-cache"}},
          {}},
         "manifest",
         plain,
         "auto"},
        {"a session token",
         {"DELETE", "127.0.0.1:9000", "/games/files/abc", {}, {}, {}},
         "",
         session,
         "us-east-1"},
    };
    // SigV4 signs the time too, so both signers get this one fixed value; two readings of the
    // clock could differ and give different signatures.
    const std::string date = "20250102T030405Z";
    testing_support::TempDir dir;
    const auto input = dir / "cases.jsonl";
    {
        // The block closes the stream, so its buffered text is in the file before the script reads
        // it.
        std::ofstream out(input);
        for (const auto& c : cases) {
            SignedRequest request = c.request;
            out << "{\"method\":" << json(request.method)
                << ",\"scheme\":\"http\",\"host\":" << json(request.host)
                << ",\"path\":" << json(request.path) << ",\"query\":" << json(request.query, false)
                << ",\"headers\":" << json(request.headers, true) << ",\"body\":" << json(c.body)
                << ",\"date\":" << json(date) << ",\"key\":" << json(c.credentials.accessKey)
                << ",\"secret\":" << json(c.credentials.secretKey)
                << ",\"token\":" << json(c.credentials.sessionToken)
                << ",\"region\":" << json(c.region) << "}\n";
        }
    }
    // MIRASK_SOURCE_DIR has to be a string literal, as it is joined to its neighbours at compile
    // time.
    const std::string command =
        "/usr/bin/python3 " MIRASK_SOURCE_DIR "/tests/s3/sign_oracle.py < " + input.string();
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // The pipe is read to its end before pclose closes it; a script still writing at that point
    // would be ended by a signal and look like a failure.
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose returns the wait status, so 0 means that the script ran and exited with 0. Going on
    // after a failure would compare against partial output.
    ASSERT_EQ(pclose(pipe), 0) << "botocore could not sign: " << output;
    std::istringstream lines(output);
    for (const auto& c : cases) {
        std::string signature, names;
        ASSERT_TRUE(lines >> signature >> names) << c.what;
        SignedRequest request = c.request;
        // An empty body is hashed as well: a request without content carries the digest of the
        // empty text.
        request.payloadSha256 = sha256Of(c.body);
        const Pairs added = release::s3::signRequest(request, c.credentials, c.region, date);
        // Relies on signRequest putting Authorization last among the headers it adds.
        const std::string authorization = added.back().second;
        // The credential scope is not compared, yet a wrong region or date still shows, because
        // both go into the signature.
        EXPECT_NE(authorization.find("SignedHeaders=" + names + ", Signature=" + signature),
                  std::string::npos)
            << c.what << "\nours: " << authorization << "\nbotocore: " << names << " " << signature
            << "\n"
            << release::s3::canonicalRequest(request, date, c.credentials);
    }
}

TEST(S3SignTest, BucketUrls) {
    struct Row {
        const char* text;
        bool ok;
        const char* bucket;
        const char* prefix;
    };
    const Row rows[] = {
        {"s3://games/studio/live/", true, "games", "studio/live"},
        {"s3://games", true, "games", ""},
        {"s3://games/", true, "games", ""},
        {"https://games/x", false, "", ""},  // not an s3:// URL
        {"s3://Games/x", false, "", ""},     // capitals are no bucket name
        {"s3://ga/x", false, "", ""},        // too short
        {"s3://games//x", false, "", ""},    // an empty segment would be a key "/x"
    };
    for (const auto& row : rows) {
        std::string bucket, prefix, error;
        EXPECT_EQ(release::s3::parseBucketUrl(row.text, bucket, prefix, error), row.ok)
            << row.text << ": " << error;
        if (row.ok) {
            EXPECT_EQ(bucket, row.bucket) << row.text;
            EXPECT_EQ(prefix, row.prefix) << row.text;
        } else {
            EXPECT_FALSE(error.empty()) << row.text;
        }
    }
}

}  // namespace
