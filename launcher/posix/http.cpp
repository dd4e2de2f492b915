// The Linux port of the download, on libcurl. It keeps the texts and limits of the Windows
// client and takes its defaults where that client has them: redirects followed up to ten hops,
// HTTP and HTTPS only and never from HTTPS down to HTTP; a connection that cannot be made in a
// minute, or a transfer that sends nothing for half a minute, fails; with a deadline, so does
// one that is not done by then.
#include "launcher/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "launcher/posix/curl_get.h"

namespace {

using curl_get::Answer;
using curl_get::Ending;

constexpr std::uint64_t chunkLimit = 65536;
constexpr int maxRedirects = 10;

struct Url {
    std::string scheme;
    std::size_t hostLength = 0;
    std::size_t pathLength = 0;  // path and query, as the request target
};

bool split(const std::string& text, Url& url) {
    if (text.find('\0') != std::string::npos) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    auto part = [&](CURLUPart which, std::string& out) {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK) return false;
        out = value;
        curl_free(value);
        return true;
    };
    std::string host, path, query;
    if (!part(CURLUPART_SCHEME, url.scheme) || !part(CURLUPART_HOST, host)) return false;
    part(CURLUPART_PATH, path);
    if (part(CURLUPART_QUERY, query)) path += "?" + query;
    url.hostLength = host.size();
    url.pathLength = path.size();
    return url.scheme == "http" || url.scheme == "https";
}

// What one request of the transfer saw.
struct Exchange {
    const Sink* sink = nullptr;
    CURL* curl = nullptr;
    const std::function<bool(const Answer&)>* accept = nullptr;
    bool headersDone = false;  // the final status line and headers arrived
    Answer answer{};           // of the answer being read
    bool accepted = false;     // its body goes to the sink
    bool sinkStopped = false;
    bool atStatusLine = true;   // the next header line starts an answer
    long spelledStatus = -1;    // the code its status line spells, -1 when it spells none
    bool unreadable = false;    // a final answer whose status line spells no code, or another
    std::uint64_t dropped = 0;  // bytes of a redirect's body, read and thrown away
    Deadline deadline = Deadline::max();
    bool late = false;  // the transfer was stopped at the deadline
};

// The deadline by this clock: libcurl's own time-out counts on a clock of its own, which may run
// a little behind it, so its end alone cannot tell the deadline from a stall.
int checkDeadline(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* exchange = static_cast<Exchange*>(data);
    exchange->late = std::chrono::steady_clock::now() >= exchange->deadline;
    return exchange->late ? 1 : 0;
}

// A redirect's body is read only to reach its end; an endless one must not hold the run.
constexpr std::uint64_t droppedLimit = 1048576;

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of a header line "Name: value" when its name is `name` (lower case).
std::optional<std::string> headerValue(std::string_view line, std::string_view name) {
    auto field = curl_get::headerField(line);
    if (!field || field->first != name) return std::nullopt;
    return std::move(field->second);
}

// The code of "HTTP/<digit>[.<digit>] <three digits>[ <reason>]", else -1.
long spelledStatus(std::string_view line) {
    auto digit = [&](std::size_t at) {
        return at < line.size() && line[at] >= '0' && line[at] <= '9';
    };
    if (!line.starts_with("HTTP/") || !digit(5)) return -1;
    std::size_t at = line.size() > 6 && line[6] == '.' ? 8 : 6;
    if (at == 8 && !digit(7)) return -1;
    if (at >= line.size() || line[at] != ' ' || !digit(at + 1) || !digit(at + 2) ||
        !digit(at + 3)) {
        return -1;
    }
    long code = (line[at + 1] - '0') * 100 + (line[at + 2] - '0') * 10 + (line[at + 3] - '0');
    std::string_view rest = line.substr(at + 4);
    return rest.empty() || rest[0] == ' ' || rest[0] == '\r' || rest[0] == '\n' ? code : -1;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    std::size_t length = size * count;
    std::string_view line(data, length);
    if (exchange.atStatusLine) {
        exchange.spelledStatus = spelledStatus(line);
        exchange.atStatusLine = false;
        if (!exchange.headersDone) exchange.answer = Answer{};  // an interim answer's are gone
    } else if (!exchange.headersDone) {  // trailers after a chunked body are no answer's
        Answer& answer = exchange.answer;
        if (auto range = headerValue(line, "content-range")) {
            answer.contentRangeRepeated = answer.contentRange.has_value();
            answer.contentRange = std::move(range);
        } else if (auto declared = headerValue(line, "content-length")) {
            answer.contentLength = std::move(declared);
        } else if (auto date = headerValue(line, "date")) {
            answer.date = std::move(date);
        }
    }
    bool blankLine = (length == 2 && data[0] == '\r') || (length == 1 && data[0] == '\n');
    if (blankLine) {
        exchange.atStatusLine = true;
        long status = 0;
        curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
        // libcurl takes any first line that starts with "HTTP/" for a 200.
        if (status >= 200 && status != exchange.spelledStatus) {
            exchange.unreadable = true;
            return 0;
        }
        if (status >= 200) {  // 1xx interim answers are followed by the real one
            exchange.headersDone = true;
            exchange.answer.status = status;
            // The body of a refusal is never read; a redirect's is read and dropped, since
            // libcurl gives its target only once the answer is complete.
            if (isRedirect(status)) return length;
            exchange.accepted = (*exchange.accept)(exchange.answer);
            if (!exchange.accepted) return 0;
        }
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    std::size_t length = size * count;
    if (!exchange.accepted) {
        exchange.dropped += length;
        return exchange.dropped > droppedLimit ? 0 : length;
    }
    for (std::size_t done = 0; done < length;) {
        std::size_t chunk = std::min<std::size_t>(length - done, chunkLimit);
        if (!(*exchange.sink)(data + done, chunk)) {
            exchange.sinkStopped = true;
            return 0;
        }
        done += chunk;
    }
    return length;
}

// Certificates are always verified; like command-line HTTP tools, a bundle named in the
// environment replaces the system's store (needed behind a company's TLS proxy).
void trustFromEnvironment(CURL* curl) {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* bundle = std::getenv(name);
        if (bundle && *bundle) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
            break;
        }
    }
    const char* directory = std::getenv("SSL_CERT_DIR");
    if (directory && *directory) curl_easy_setopt(curl, CURLOPT_CAPATH, directory);
}

}  // namespace

thread_local void* curl_get::threadConnections = nullptr;

std::optional<std::pair<std::string, std::string>> curl_get::headerField(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string name(line.substr(0, colon));
    for (char& c : name) {
        if (c == ' ' || c == '\t') return std::nullopt;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view value = line.substr(colon + 1);
    const std::size_t first = value.find_first_not_of(" \t");
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos || last < first) return std::pair{name, std::string()};
    return std::pair{name, std::string(value.substr(first, last - first + 1))};
}

Ending curl_get::get(const std::string& url, const std::string& header,
                     const std::function<bool(const Answer&)>& accept, const Sink& sink,
                     Answer& answer, std::string& error, Deadline deadline) {
    // Thread-safe once: libcurl's global set-up must not race with another thread's.
    static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);

    Url parts;
    if (!split(url, parts) || parts.hostLength == 0 || parts.hostLength > 255 ||
        parts.pathLength > 2047) {
        error = "bad address " + url;
        return Ending::failed;
    }
    auto cannotReach = [&](long code) {
        error = "cannot reach " + url + " (error " + std::to_string(code) + ")";
        return Ending::failed;
    };
    const bool limited = deadline != Deadline::max();
    auto passed = [&] { return limited && std::chrono::steady_clock::now() >= deadline; };
    auto late = [&] {
        error = "download of " + url + " passed its deadline";
        return Ending::failed;
    };
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    if (!header.empty()) {
        headers.reset(curl_slist_append(nullptr, header.c_str()));
        if (!headers) return cannotReach(CURLE_OUT_OF_MEMORY);
    }
    if (ready != CURLE_OK) return cannotReach(ready);

    // Redirects are followed here rather than by libcurl, which has no rule against a step
    // from HTTPS down to HTTP.
    std::string current = url;
    for (int hop = 0;; ++hop) {
        if (passed()) return late();
        // A new handle for every request: a reused one keeps a pointer to the previous answer's
        // last header, which libcurl 7.88 writes through, after freeing it, when the next answer
        // starts with a folded header line.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
        if (!curl) return cannotReach(CURLE_FAILED_INIT);
        CURL* handle = curl.get();
        Exchange exchange{&sink, handle, &accept};
        exchange.deadline = deadline;
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "mirask-launcher");
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(chunkLimit));
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
        if (limited) {
            // libcurl calls checkDeadline at least once a second, also while nothing arrives;
            // its own time-outs, a second later, only back it up.
            curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkDeadline);
            curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            const long cap = static_cast<long>(std::max<decltype(left)>(left, 1)) + 1000;
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, cap);
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min(cap, 60000L));
        }
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
        trustFromEnvironment(handle);
        if (curl_get::threadConnections) {
            curl_easy_setopt(handle, CURLOPT_SHARE,
                             static_cast<CURLSH*>(curl_get::threadConnections));
        }
        if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
        CURLcode result = curl_easy_perform(handle);
        if (exchange.sinkStopped) {
            error = "download of " + url + " stopped";
            return Ending::failed;
        }
        if (exchange.late || (result == CURLE_OPERATION_TIMEDOUT && passed())) return late();
        // libcurl reports an answer that ends inside its headers as a success.
        if (exchange.unreadable || (!exchange.headersDone && result == CURLE_OK)) {
            return cannotReach(CURLE_WEIRD_SERVER_REPLY);
        }
        if (!exchange.headersDone) return cannotReach(result);

        long status = exchange.answer.status;
        char* location = nullptr;
        if (isRedirect(status) &&
            curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            if (hop == maxRedirects) return cannotReach(CURLE_TOO_MANY_REDIRECTS);
            Url next;
            std::string target = location;
            if (!split(target, next) || (parts.scheme == "https" && next.scheme == "http")) {
                return cannotReach(CURLE_UNSUPPORTED_PROTOCOL);
            }
            current = target;
            parts = next;
            continue;
        }
        answer = exchange.answer;
        if (!exchange.accepted) return Ending::refused;
        if (result != CURLE_OK) {  // libcurl also reports a body short of its declared length
            error = "download of " + url + " cut";
            return Ending::failed;
        }
        return Ending::complete;
    }
}

bool httpGet(const std::string& url, const Sink& sink, std::string& error) {
    return httpGet(url, sink, error, Deadline::max());
}

bool httpGet(const std::string& url, const Sink& sink, std::string& error, Deadline deadline,
             std::uint64_t* serverTime) {
    Answer answer;
    auto whole = [](const Answer& final) { return final.status == 200; };
    const Ending ending = curl_get::get(url, "", whole, sink, answer, error, deadline);
    if (serverTime) {
        const time_t date = answer.date ? curl_getdate(answer.date->c_str(), nullptr) : -1;
        *serverTime = date > 0 ? static_cast<std::uint64_t>(date) : 0;
    }
    switch (ending) {
        case Ending::complete:
            return true;
        case Ending::refused:
            error = url + " answered " + std::to_string(answer.status);
            return false;
        case Ending::failed:
            break;
    }
    return false;
}
