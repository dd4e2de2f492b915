// The Linux port of the range GET: httpGet's request with a Range header, and a judge that lets
// only the asked range through to the sink.
#include "launcher/http_range.h"

#include <algorithm>
#include <string>

#include "launcher/posix/curl_get.h"

using curl_get::Answer;
using curl_get::Ending;

RangeAnswer httpGetRange(const std::string& url, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t total, const Sink& sink, std::string& error) {
    const std::string last = std::to_string(offset + length - 1);
    const std::string asked = "bytes=" + std::to_string(offset) + "-" + last;
    const std::string range =
        "bytes " + std::to_string(offset) + "-" + last + "/" + std::to_string(total);
    const std::string unsatisfiable = "bytes */" + std::to_string(total);
    auto says = [](const Answer& answer, const std::string& value) {
        return answer.contentRange == value && !answer.contentRangeRepeated;
    };
    auto exact = [&](const Answer& answer) {
        return answer.status == 206 && says(answer, range) &&
               (!answer.contentLength || *answer.contentLength == std::to_string(length));
    };

    // Bytes past the range never reach the caller's sink: a body without a declared length may
    // run on, and its tail is no part of what was asked.
    std::uint64_t received = 0;
    bool overrun = false;
    const Sink bounded = [&](const char* bytes, std::uint64_t count) {
        const std::uint64_t room = length - received;
        if (count > room) {
            overrun = room == 0 || sink(bytes, room);
            received += room;
            return false;
        }
        received += count;
        return sink(bytes, count);
    };

    Answer answer;
    // No Accept-Encoding goes out (libcurl sends none unless told to): some servers answer a
    // ranged request that accepts gzip with the whole file.
    const Ending ending = curl_get::get(url, "Range: " + asked, exact, bounded, answer, error);
    const std::string notAsked = url + " answered a range that was not asked for";
    switch (ending) {
        case Ending::complete:
            if (received == length) return RangeAnswer::partial;
            error = "download of " + url + " cut";
            return RangeAnswer::failed;
        case Ending::refused:
            if (answer.status == 200) return RangeAnswer::ignored;
            if (answer.status == 206 || (answer.status == 416 && !says(answer, unsatisfiable))) {
                error = notAsked;
            } else {
                error = url + " answered " + std::to_string(answer.status);
            }
            return RangeAnswer::failed;
        case Ending::failed:
            if (overrun) error = notAsked;
            break;
    }
    return RangeAnswer::failed;
}
