// Requests to one bucket of an S3 protocol server through libcurl, signed with our SigV4
// signer, and plain GETs of public URLs. Each thread keeps its own connection, so workers reuse
// theirs. Retried requests back off with jitter on 500, 503, 429 and cut connections; nothing
// else is retried (a missing key stays missing).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "release/s3/s3_config.h"
#include "release/s3/s3_sign.h"

namespace release::s3 {

struct Response {
    long status = 0;                             // 0: no HTTP answer; -1: one refused here
    std::string transportError;                  // why there was none
    std::map<std::string, std::string> headers;  // lowercase names
    std::string body;                            // its first bytes, up to the request's limit
    std::uint64_t bodyBytes = 0;
    std::string bodySha256;  // of the whole body, when asked for

    // The <Code> of an S3 error body, or empty.
    std::string errorCode() const;
    // "HTTP 403 (SignatureDoesNotMatch: The request signature...)" or the transport error.
    std::string describe() const;
};

// What a request sends: a range of a file, or a text; with the SHA-256 of those bytes.
struct Body {
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string text;                            // used when `file` is empty
    std::string sha256;                          // empty: the hash of `text` is computed
    std::atomic<std::uint64_t>* sent = nullptr;  // bytes handed to the connection, when given
};

struct Call {
    std::string method = "GET";
    std::string key;  // below the bucket, unencoded; empty for the bucket itself
    Pairs query;
    Pairs headers;
    Body body;
    bool hashBody = false;
    std::uint64_t bodyLimit = 1 << 20;
    // A body longer than bodyLimit is not read to its end: the answer has status -1 and a
    // bodyBytes above the limit.
    bool refuseLonger = false;
};

// Back-off: the first retry after about `firstDelayMs`, doubling up to 8 s, at most `attempts`
// tries in all.
struct RetryPolicy {
    int attempts = 8;
    int firstDelayMs = 200;
};

class Client {
  public:
    Client(Settings settings, std::string bucket);

    // One signed request, tried once.
    Response send(const Call& call) const;
    // The same, retried while the answer is retryable().
    Response sendRetried(const Call& call) const;

    // An unsigned request of a full URL ("GET" or "HEAD"), retried like sendRetried.
    Response fetch(const std::string& method, const std::string& url, const Pairs& headers,
                   bool hashBody, std::uint64_t bodyLimit) const;

    // "ENDPOINT/BUCKET/KEY", for messages.
    std::string describe(const std::string& key) const;

    RetryPolicy retry;
    mutable std::atomic<std::uint64_t> retries{0};

  private:
    Response perform(const std::string& method, const std::string& url, const Pairs& headers,
                     const Body* body, bool hashBody, std::uint64_t bodyLimit,
                     bool refuseLonger = false) const;
    template <typename Attempt>
    Response retried(const Attempt& attempt) const;

    Settings settings;
    std::string bucket;
    std::string scheme;  // "https://" or "http://"
    std::string host;
    bool pathStyle;
};

// 500, 503, 429 and answers that never came (a cut connection, a time-out).
bool retryable(const Response& response);

// The text between the first <TAG> and </TAG> after `from`, XML entities decoded; `from` is
// moved past it. Empty when there is none.
std::string xmlValue(const std::string& xml, const std::string& tag, std::size_t* from = nullptr);

}  // namespace release::s3
