// The Linux port of the range GET: httpGet's request with a Range header, and a judge that lets
// only the asked range through to the sink.
#include "engine/http_range.h"

#include <algorithm>
#include <string>

#include "engine/range_request.h"
#include "launcher/posix/curl_get.h"

using curl_get::Answer;
using curl_get::Ending;

RangeAnswer httpGetRange(const std::string& url, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t total, const Sink& sink, std::string& error) {
    RangeRequest request(url, offset, length, total);
    auto says = [](const Answer& answer, const std::string& value) {
        return answer.contentRange == value && !answer.contentRangeRepeated;
    };
    auto exact = [&](const Answer& answer) {
        return answer.status == 206 && says(answer, request.range) &&
               (!answer.contentLength || *answer.contentLength == std::to_string(length));
    };
    Answer answer;
    // No Accept-Encoding goes out (libcurl sends none unless told to): some servers answer a
    // ranged request that accepts gzip with the whole file.
    const Ending ending =
        curl_get::get(url, "Range: " + request.asked, exact, request.bounded(sink), answer, error);
    switch (ending) {
        case Ending::complete:
            if (request.received == length) return RangeAnswer::partial;
            error = "download of " + url + " cut";
            return RangeAnswer::failed;
        case Ending::refused:
            if (answer.status == 200) return RangeAnswer::ignored;
            if (answer.status == 206 ||
                (answer.status == 416 && !says(answer, request.unsatisfiable))) {
                error = request.notAsked;
            } else {
                error = url + " answered " + std::to_string(answer.status);
            }
            return RangeAnswer::failed;
        case Ending::failed:
            if (request.overrun) error = request.notAsked;
            break;
    }
    return RangeAnswer::failed;
}
