// One byte range of a file over HTTP, for deltas and resumed downloads. Only the update engine
// beyond the launcher's own run calls it (sync, the opt-in fast launcher): a default launcher
// build never links it, and its httpGet stays as it is.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/http.h"

enum class RangeAnswer {
    partial,  // 206 with exactly the asked range; the sink took every byte of it
    ignored,  // 200: the server sends whole files only; nothing reached the sink
    failed,   // anything else; `error` says what, in httpGet's words
};

// GET `url` with the one range "bytes=FIRST-LAST" (FIRST = `offset`, LAST = offset + length - 1;
// `length` >= 1) of a file of `total` bytes, never with Accept-Encoding. Status and
// Content-Range are judged before a body byte reaches the sink: only a 206 whose Content-Range
// is "bytes FIRST-LAST/TOTAL" is streamed, and it must bring exactly `length` bytes.
// On `failed` `error` is one of httpGet's texts, or "URL answered a range that was not asked
// for" for a 206 (or 416) whose Content-Range differs. Redirects, time-outs and connection reuse
// are httpGet's.
RangeAnswer httpGetRange(const std::string& url, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t total, const Sink& sink, std::string& error);
