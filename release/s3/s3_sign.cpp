/*
 * Computes the AWS Signature Version 4 headers for an S3 request. canonicalRequest writes the
 * request in one fixed form; signRequest hashes that and signs it with a key derived from the
 * secret, the day and the region. requestTarget builds the path and query of the URL with the same
 * encoders, so what is sent matches what was signed. The functions keep no state: the time comes
 * in as an argument, and amzDateNow supplies it.
 */
#include "release/s3/s3_sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "launcher/sha256.h"

namespace release::s3 {
namespace {

// Returns the 32 raw digest bytes, which may include NULs, so that they can serve as the next key;
// hex makes them readable.
std::string hmac(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // unsigned char keeps bytes from 0x80 up from giving a negative index.
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Header values are signed trimmed, with inner runs of spaces as one.
std::string trimmed(const std::string& value) {
    std::string text;
    bool space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank is only noted here and written before the next visible character, so "  a
            // b " becomes "a b" and blanks at the end vanish.
            space = !text.empty();
            continue;
        }
        if (space) text += ' ';
        space = false;
        text += c;
    }
    return text;
}

// Encodes first and sorts after, since SigV4 orders the encoded names, then values. A parameter
// without a value still gets its '=': "uploads" becomes "uploads=".
std::string canonicalQuery(const Pairs& query) {
    Pairs encoded;
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
    }
    std::sort(encoded.begin(), encoded.end());
    std::string text;
    for (const auto& [name, value] : encoded) {
        if (!text.empty()) text += '&';
        text += name + "=" + value;
    }
    return text;
}

// Every header that is signed, by lowercase name, sorted.
Pairs signedHeaders(const SignedRequest& request, const std::string& amzDate,
                    const Credentials& credentials) {
    Pairs headers{{"host", request.host},
                  {"x-amz-content-sha256", request.payloadSha256},
                  {"x-amz-date", amzDate}};
    if (!credentials.sessionToken.empty()) {
        headers.emplace_back("x-amz-security-token", credentials.sessionToken);
    }
    for (const auto& [name, value] : request.headers) {
        headers.emplace_back(lower(name), trimmed(value));
    }
    // Stable, so headers with the same name keep the caller's order.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return headers;
}

std::string signedHeaderNames(const Pairs& headers) {
    std::string names;
    for (const auto& header : headers) {
        if (!names.empty()) names += ';';
        names += header.first;
    }
    return names;
}

}  // namespace

// Works byte by byte with the uppercase digits SigV4 asks for: "a b/c" gives "a%20b%2Fc", or
// "a%20b/c" with keepSlash, which paths use.
std::string uriEncode(const std::string& text, bool keepSlash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

std::string requestTarget(const SignedRequest& request) {
    std::string target = uriEncode(request.path, true);
    if (!request.query.empty()) target += "?" + canonicalQuery(request.query);
    return target;
}

std::string canonicalRequest(const SignedRequest& request, const std::string& amzDate,
                             const Credentials& credentials) {
    const Pairs headers = signedHeaders(request, amzDate, credentials);
    std::string text = request.method + "\n" + uriEncode(request.path, true) + "\n" +
                       canonicalQuery(request.query) + "\n";
    for (const auto& [name, value] : headers) text += name + ":" + value + "\n";
    // Each header line ends in a newline, so this one makes the empty line that the format wants
    // before the names.
    text += "\n" + signedHeaderNames(headers) + "\n" + request.payloadSha256;
    return text;
}

// Returns the headers to add to the caller's own; those in request.headers are signed too and must
// be sent as well. `amzDate` must have the form amzDateNow gives, whose first 8 characters are the
// day.
Pairs signRequest(const SignedRequest& request, const Credentials& credentials,
                  const std::string& region, const std::string& amzDate) {
    const std::string day = amzDate.substr(0, 8);
    const std::string scope = day + "/" + region + "/s3/aws4_request";
    const std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" +
                               sha256Of(canonicalRequest(request, amzDate, credentials));
    // Each result is the key of the next step, in this fixed order, so the final key holds for one
    // day, region and service only.
    std::string key = hmac("AWS4" + credentials.secretKey, day);
    key = hmac(key, region);
    key = hmac(key, "s3");
    key = hmac(key, "aws4_request");
    const std::string signature = hex(hmac(key, toSign));
    Pairs added{{"Host", request.host},
                {"x-amz-date", amzDate},
                {"x-amz-content-sha256", request.payloadSha256}};
    if (!credentials.sessionToken.empty()) {
        added.emplace_back("x-amz-security-token", credentials.sessionToken);
    }
    added.emplace_back(
        "Authorization",
        "AWS4-HMAC-SHA256 Credential=" + credentials.accessKey + "/" + scope +
            ", SignedHeaders=" + signedHeaderNames(signedHeaders(request, amzDate, credentials)) +
            ", Signature=" + signature);
    return added;
}

std::string amzDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // 16 characters and the NUL: 8 for the date, 'T', 6 for the time, 'Z'.
    char text[17];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace release::s3
