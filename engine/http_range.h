// One byte range of a file over HTTP, for deltas and resumed downloads. Only the update engine
// beyond the launcher's own run calls it (sync, the opt-in fast launcher), from engine/, which
// the default launcher cannot link; its httpGet stays as it is.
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
// `length` >= 1 and LAST < `total`) of a file of `total` bytes, never with Accept-Encoding.
// Status and headers are judged before a body byte reaches the sink: only a 206 with one
// Content-Range, exactly "bytes FIRST-LAST/TOTAL", and no Content-Length but `length` is
// streamed, and it must bring exactly `length` bytes: fewer is "download of URL cut"; a body
// that runs on is stopped once the range is delivered, and nothing past it reaches the sink.
// `error` is left untouched on `partial` and `ignored`. On `failed` it is one of httpGet's
// texts, or "URL answered a range that was not asked for": a 206 that is not the range above or
// runs past it, or a 416 whose Content-Range is not "bytes */TOTAL" (the server's file has
// another size); a 416 that agrees on the size is "URL answered 416". Redirects, time-outs, TLS
// and connection reuse are httpGet's.
RangeAnswer httpGetRange(const std::string& url, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t total, const Sink& sink, std::string& error);
