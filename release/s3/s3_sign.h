// AWS Signature Version 4 for the S3 protocol, as push sends its requests. Our own signer:
// Debian's libcurl signs query strings, "?uploads" and encoded paths wrongly and cannot hash a
// streamed body. S3 rules: the path is URI-encoded once per segment and never normalised; the
// payload hash is given by the caller (the content's known SHA-256), never computed here.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace release::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
    std::string accessKey;
    std::string secretKey;
    std::string sessionToken;  // empty without one
};

struct SignedRequest {
    std::string method;
    std::string host;  // as the Host header carries it (":PORT" when not the scheme's default)
    std::string path;  // unencoded, starting with '/': "/bucket/files/<sha256>"
    Pairs query;       // unencoded names and values; a name alone ("uploads") has an empty value
    Pairs headers;     // further headers to send and sign (names in any case)
    std::string payloadSha256;  // 64 hex digits
};

// RFC 3986 percent-encoding of everything but A-Z a-z 0-9 - . _ ~ (and '/' with keepSlash),
// with uppercase hexadecimal digits, as SigV4 wants it.
std::string uriEncode(const std::string& text, bool keepSlash);

// The request target as sent: encoded path, then "?" and the canonical query when there is one.
std::string requestTarget(const SignedRequest& request);

// The canonical request of SigV4 (for tests and error reports).
std::string canonicalRequest(const SignedRequest& request, const std::string& amzDate,
                             const Credentials& credentials);

// Every header to send besides those in `request.headers`: Host, x-amz-date,
// x-amz-content-sha256, x-amz-security-token (with a session token) and Authorization.
// `amzDate` is the UTC time as "YYYYMMDDTHHMMSSZ".
Pairs signRequest(const SignedRequest& request, const Credentials& credentials,
                  const std::string& region, const std::string& amzDate);

// The current UTC time as "YYYYMMDDTHHMMSSZ".
std::string amzDateNow();

}  // namespace release::s3
