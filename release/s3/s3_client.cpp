/*
 * Sends requests to an S3 server and turns each outcome into a Response. send signs a Call and
 * hands URL and headers to perform, which drives libcurl; onHeader, onBody and onRead then work on
 * one Transfer that lives on perform's stack. sendRetried and fetch wrap a single attempt in
 * retried, which asks retryable whether to go again. xmlValue picks codes and messages out of XML
 * bodies.
 */
#include "release/s3/s3_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "launcher/posix/curl_get.h"
#include "launcher/sha256.h"

namespace release::s3 {
namespace {

// One connection per thread, kept between requests.
struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
};

// Makes the thread's handle on its first call; it is null when curl_easy_init failed, so perform
// checks it.
CURL* threadHandle() {
    thread_local Handle handle;
    return handle.curl;
}

// State of one attempt, shared by the three callbacks. `file` and `text` are the two possible
// sources of an upload; `remaining` plus `done` stays equal to the size announced to the server.
struct Transfer {
    Response* response;
    std::FILE* file = nullptr;
    const std::string* text = nullptr;
    std::uint64_t remaining = 0;
    std::uint64_t done = 0;
    std::atomic<std::uint64_t>* sent = nullptr;
    Sha256* hash = nullptr;
    std::uint64_t bodyLimit = 0;
    bool refuseLonger = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->response->headers.clear();  // a 100 Continue comes before the answer
        return size * count;
    }
    if (auto field = curl_get::headerField(line)) {
        transfer->response->headers[field->first] = std::move(field->second);
    }
    return size * count;
}

// Keeps at most bodyLimit bytes but counts and hashes all that are accepted. With a limit of 10
// and two chunks of 6, the body takes 6 and then 4 bytes, while bodyBytes ends at 12.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    Response& response = *transfer->response;
    // Counting the refused chunk lifts bodyBytes above the limit, which is how perform tells this
    // stop from other write errors.
    if (transfer->refuseLonger && response.bodyBytes + bytes > transfer->bodyLimit) {
        response.bodyBytes += bytes;
        return 0;  // ends the transfer
    }
    if (response.body.size() < transfer->bodyLimit) {
        response.body.append(
            data, std::min<std::uint64_t>(bytes, transfer->bodyLimit - response.body.size()));
    }
    response.bodyBytes += bytes;
    if (transfer->hash) transfer->hash->add(data, bytes);
    return bytes;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(size * count, transfer->remaining));
    if (wanted == 0) return 0;
    std::size_t got = 0;
    if (transfer->file) {
        got = std::fread(buffer, 1, wanted, transfer->file);
        if (got == 0) return CURL_READFUNC_ABORT;  // the file shrank: never send a short body
    } else {
        got = transfer->text->copy(buffer, wanted, transfer->done);
    }
    transfer->remaining -= got;
    transfer->done += got;
    if (transfer->sent) *transfer->sent += got;
    return got;
}

// The "host[:port]" of "scheme://host[:port]".
std::string hostOf(const std::string& endpoint) {
    return endpoint.substr(endpoint.find("://") + 3);
}

// The character that the reference "#N" or "#xH" names, or -1 when its digits are not a number
// or it names no character XML allows: NUL and the other controls but tab, LF and CR,
// surrogates, U+FFFE, U+FFFF and anything past U+10FFFF.
long referencedCharacter(const std::string& entity) {
    // For "#x41" the digits start at index 2 and give 4 * 16 + 1 = 65, the letter A; for "#65"
    // they start at 1.
    const bool hex = entity.size() > 1 && entity[1] == 'x';
    const std::size_t first = hex ? 2 : 1;
    if (entity.size() == first) return -1;
    long value = 0;
    for (std::size_t i = first; i < entity.size(); ++i) {
        const char c = entity[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        // The value is at most 0x10FFFF before this step, so the result is at most 0x10FFFFFF,
        // which fits even a 32-bit long.
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF) return -1;  // before any digit string can overflow
    }
    const bool allowed = value == 0x9 || value == 0xA || value == 0xD ||
                         (value >= 0x20 && value <= 0xD7FF) ||
                         (value >= 0xE000 && value <= 0xFFFD) || value >= 0x10000;
    return allowed ? value : -1;
}

// Picks the sequence length by range and spreads the bits, six to each continuation byte: U+20AC
// gives E2 82 AC. It does not check `c`, so callers pass only what referencedCharacter let
// through.
void appendUtf8(std::string& text, long c) {
    auto byte = [&](long bits) { text += static_cast<char>(bits); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

}  // namespace

// A plain text search, not a parser: a start tag with attributes is not matched, and the value
// ends at the first closing tag of that name. `from` stays put when nothing is found but moves
// past an empty element, so a loop can tell the two apart by it.
std::string xmlValue(const std::string& xml, const std::string& tag, std::size_t* from) {
    const std::size_t start = xml.find("<" + tag + ">", from ? *from : 0);
    if (start == std::string::npos) return "";
    // The 2 counts "<" and ">", the 3 below "</" and ">". In "<Key>a</Key>" the value is at 5, the
    // end tag at 6, and `from` becomes 12.
    const std::size_t begin = start + tag.size() + 2;
    const std::size_t end = xml.find("</" + tag + ">", begin);
    if (end == std::string::npos) return "";
    if (from) *from = end + tag.size() + 3;
    const std::string raw = xml.substr(begin, end - begin);
    std::string text;
    // Decodes in a single pass, so "&amp;lt;" yields the text "&lt;" and not "<".
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            text += raw[i];
            continue;
        }
        const std::size_t semicolon = raw.find(';', i);
        if (semicolon == std::string::npos) {
            text += raw.substr(i);
            break;
        }
        const std::string entity = raw.substr(i + 1, semicolon - i - 1);
        // A reference that names no character stays as it came, like an unknown entity: the
        // server's text is shown or compared, never trusted to be well formed.
        const long character = entity.starts_with("#") ? referencedCharacter(entity) : -1;
        if (entity == "amp") {
            text += '&';
        } else if (entity == "lt") {
            text += '<';
        } else if (entity == "gt") {
            text += '>';
        } else if (entity == "quot") {
            text += '"';
        } else if (entity == "apos") {
            text += '\'';
        } else if (character >= 0) {
            appendUtf8(text, character);
        } else {
            text += "&" + entity + ";";
        }
        i = semicolon;
    }
    return text;
}

std::string Response::errorCode() const { return xmlValue(body, "Code"); }

// An answer without a <Code>, such as one to HEAD, which has no body, gives just "HTTP 404". The
// message is shown only beside a code.
std::string Response::describe() const {
    if (status <= 0) return transportError;
    std::string text = "HTTP " + std::to_string(status);
    const std::string code = errorCode();
    const std::string message = xmlValue(body, "Message");
    if (!code.empty()) text += " (" + code + (message.empty() ? "" : ": " + message) + ")";
    return text;
}

// A status of -1 is left out: perform sets it for an oversized answer or for a file that is
// unreadable or changed, and such an attempt is not repeated.
bool retryable(const Response& response) {
    return response.status == 0 || response.status == 500 || response.status == 503 ||
           response.status == 429;
}

// The parameters share the members' names and are moved from by the time the body runs, so it must
// read the members through `this->`.
Client::Client(Settings settings, std::string bucket)
    : settings(std::move(settings)), bucket(std::move(bucket)) {
    if (this->settings.endpoint.empty()) {
        // AWS itself: the bucket in the host name, as AWS prefers for new buckets.
        scheme = "https://";
        host = this->bucket + ".s3." + this->settings.region + ".amazonaws.com";
        pathStyle = false;
    } else {
        scheme = this->settings.endpoint.substr(0, this->settings.endpoint.find("://") + 3);
        host = hostOf(this->settings.endpoint);
        pathStyle = true;
    }
}

std::string Client::describe(const std::string& key) const {
    return scheme + host + (pathStyle ? "/" + bucket : "") + "/" + key;
}

// Makes one attempt and sorts the result: an HTTP answer, even 404 or 503, gives its real status,
// a failed connection gives 0, and what is given up on this side gives -1. `body` is used only for
// PUT and POST.
Response Client::perform(const std::string& method, const std::string& url, const Pairs& headers,
                         const Body* body, bool hashBody, std::uint64_t bodyLimit,
                         bool refuseLonger) const {
    Response response;
    CURL* curl = threadHandle();
    if (!curl) {
        response.transportError = "libcurl could not start";
        return response;
    }
    // Drops the options of the thread's last request, whose pointers led to a finished Transfer,
    // but keeps the open connections.
    curl_easy_reset(curl);
    Transfer transfer{&response};
    Sha256 hash;
    transfer.hash = hashBody ? &hash : nullptr;
    transfer.bodyLimit = bodyLimit;
    transfer.refuseLonger = refuseLonger;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // No 100-continue round trip, and no compression: the bytes are the object's.
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Accept-Encoding:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled connection counts as cut after a minute without a byte.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT" || method == "POST") {
        if (body && !body->file.empty()) {
            transfer.file = std::fopen(body->file.c_str(), "rb");
            if (!transfer.file ||
                fseeko(transfer.file, static_cast<off_t>(body->offset), SEEK_SET) != 0) {
                if (transfer.file) std::fclose(transfer.file);
                curl_slist_free_all(list);
                response.transportError = "cannot read " + body->file.string();
                response.status = -1;
                return response;
            }
            transfer.remaining = body->length;
        } else if (body) {
            transfer.text = &body->text;
            transfer.remaining = body->text.size();
        }
        transfer.sent = body ? body->sent : nullptr;
        // UPLOAD alone means PUT; the POST case below changes just the method name and keeps the
        // same read callback.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(transfer.remaining));
        if (method == "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    char message[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    const CURLcode code = curl_easy_perform(curl);
    // The list and the file must last until curl_easy_perform returns, and are released before any
    // of the checks below can return.
    curl_slist_free_all(list);
    if (transfer.file) std::fclose(transfer.file);
    // What a failed attempt sent is sent again by the next one.
    if (code != CURLE_OK && transfer.sent) *transfer.sent -= transfer.done;
    if (code == CURLE_WRITE_ERROR && refuseLonger && response.bodyBytes > bodyLimit) {
        response.status = -1;
        response.transportError = "an answer of more than " + std::to_string(bodyLimit) + " bytes";
        return response;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR) {
        response.status = -1;
        response.transportError = "the file " + body->file.string() + " changed while it was sent";
        return response;
    }
    if (code != CURLE_OK) {
        response.status = 0;
        response.transportError = "cannot reach " + url.substr(0, url.find('?')) + " (error " +
                                  std::to_string(code) + ": " +
                                  (*message ? message : curl_easy_strerror(code)) + ")";
        return response;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (hashBody) response.bodySha256 = hash.hex();
    return response;
}

// Calls `attempt` until the answer is final or the tries are used up, and returns the last answer
// either way. With the default policy the upper bounds of the waits are 200, 400, 800, 1600, 3200,
// 6400 and 8000 ms, so 8 tries wait at most 20.6 s between them.
template <typename Attempt>
Response Client::retried(const Attempt& attempt) const {
    thread_local std::mt19937 random{std::random_device{}()};
    int delay = retry.firstDelayMs;
    for (int tried = 1;; ++tried) {
        Response response = attempt();
        if (!retryable(response) || tried >= retry.attempts) return response;
        ++retries;
        // Full jitter: workers that met the same 503 do not come back together.
        std::uniform_int_distribution<int> pick(delay / 2, delay);
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(random)));
        delay = std::min(delay * 2, 8000);
    }
}

// Signature and URL come from the same SignedRequest, so the target that is sent is the one that
// was signed. The key stays unencoded here because requestTarget and signRequest encode it
// themselves.
Response Client::send(const Call& call) const {
    SignedRequest request{call.method, host, "/" + call.key, call.query, call.headers, {}};
    if (pathStyle) request.path = "/" + bucket + (call.key.empty() ? "" : "/" + call.key);
    request.payloadSha256 = call.body.sha256.empty() && call.body.file.empty()
                                ? sha256Of(call.body.text)
                                : call.body.sha256;
    Pairs headers = call.headers;
    for (auto& header : signRequest(request, settings.credentials, settings.region, amzDateNow())) {
        headers.push_back(std::move(header));
    }
    const bool sends = call.method == "PUT" || call.method == "POST";
    return perform(call.method, scheme + host + requestTarget(request), headers,
                   sends ? &call.body : nullptr, call.hashBody, call.bodyLimit, call.refuseLonger);
}

// Wraps send and not perform, so every try is signed anew with the current time; after long waits
// the server could refuse an old x-amz-date.
Response Client::sendRetried(const Call& call) const {
    return retried([&] { return send(call); });
}

// refuseLonger keeps its default, so a longer body is still read to the end and counted, with only
// its start kept.
Response Client::fetch(const std::string& method, const std::string& url, const Pairs& headers,
                       bool hashBody, std::uint64_t bodyLimit) const {
    return retried([&] { return perform(method, url, headers, nullptr, hashBody, bodyLimit); });
}

}  // namespace release::s3
