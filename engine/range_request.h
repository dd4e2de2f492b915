// What the range GETs of both platforms share: the texts an answer is judged by, and the sink
// that lets only the asked range through.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/http.h"

struct RangeRequest {
    RangeRequest(const std::string& url, std::uint64_t offset, std::uint64_t length,
                 std::uint64_t total)
        : length(length),
          asked("bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)),
          range("bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                "/" + std::to_string(total)),
          unsatisfiable("bytes */" + std::to_string(total)),
          notAsked(url + " answered a range that was not asked for") {}

    // `sink` behind a bound: bytes past the range never reach it. A body without a declared
    // length may run on, and its tail is no part of what was asked.
    Sink bounded(const Sink& sink) {
        return [this, &sink](const char* bytes, std::uint64_t count) {
            const std::uint64_t room = length - received;
            if (count > room) {
                overrun = room == 0 || sink(bytes, room);
                received += room;
                return false;
            }
            received += count;
            return sink(bytes, count);
        };
    }

    const std::uint64_t length;
    const std::string asked;          // the Range header's value
    const std::string range;          // the one Content-Range accepted
    const std::string unsatisfiable;  // the Content-Range of a 416 that agrees on the size
    const std::string notAsked;       // the error of an answer that is another range
    std::uint64_t received = 0;       // bytes the sink was given
    bool overrun = false;             // the body ran past the range
};
