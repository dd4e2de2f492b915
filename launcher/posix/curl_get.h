// The GET that httpGet and httpGetRange share on libcurl: redirects, time-outs, trust, the
// thread's connection reuse and httpGet's error texts. Private to launcher/posix/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/http.h"

namespace curl_get {

// A header line "Name: value" as its name in lower case and its value without the spaces and
// tabs around it and the line end; none for any other line (a status line, the blank line, a
// name holding a space).
std::optional<std::pair<std::string, std::string>> headerField(std::string_view line);

// The calling thread's shared connections (a CURLSH), while the engine's ConnectionReuse lives
// on it; null otherwise, and always in the launcher.
extern thread_local void* threadConnections;

// The headers of the answer that ends the redirects, as far as a caller judges them.
struct Answer {
    long status = 0;
    std::optional<std::string> contentRange;   // trimmed; empty optional when absent
    bool contentRangeRepeated = false;         // more than one Content-Range line
    std::optional<std::string> contentLength;  // trimmed, as sent
    std::optional<std::string> date;           // trimmed, as sent
};

enum class Ending {
    complete,  // the accepted body was read to its end and the sink took all of it
    refused,   // `accept` turned the answer down before its body; `error` is untouched
    failed,    // `error` holds one of httpGet's texts
};

// GETs `url` with `header` ("Name: value", none when empty) on every request, following
// redirects. `accept` sees the final answer's headers before any body byte; only an accepted
// body reaches `sink`. `answer` is what `accept` last saw. Every hop ends by `deadline`
// (Deadline::max(): none), failing with httpGet's "passed its deadline" text.
Ending get(const std::string& url, const std::string& header,
           const std::function<bool(const Answer&)>& accept, const Sink& sink, Answer& answer,
           std::string& error, Deadline deadline = Deadline::max());

}  // namespace curl_get
