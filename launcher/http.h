// One HTTP or HTTPS GET whose body is streamed, chunk by chunk, into the caller's sink. Runs on
// the update worker and blocks it for the whole transfer; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Receives each chunk of a body (1 to 65536 bytes; the buffer is reused for the next chunk).
// Returning false stops the transfer.
using Sink = std::function<bool(const char* bytes, std::uint64_t count)>;

// True when the server answered 200, the whole body was read and the sink took every chunk;
// `error` is then left untouched. On false `error` is replaced by exactly one of:
//   "bad address URL"             not an HTTP(S) URL, or host or path too long
//   "cannot reach URL (error N)"  no answer: connection, TLS, redirect or time-out before the
//                                 status; N is the platform client's error number
//   "URL answered N"              any status but 200
//   "download of URL cut"         the body broke off, or ended short of its declared length
//   "download of URL stopped"     the sink returned false
//   "download of URL passed its deadline"
//                                 (the overload with a deadline only) the deadline passed first
bool httpGet(const std::string& url, const Sink& sink, std::string& error);

using Deadline = std::chrono::steady_clock::time_point;
// As above, but gives up once `deadline` passes, whatever the server does (a slow connect,
// headers that never come, a body dripped a few bytes a second), with `error` replaced by
//   "download of URL passed its deadline"
// Redirect hops count against the same deadline. A deadline already passed fails at once,
// without connecting. `serverTime`, when given, receives the final answer's Date header in
// seconds since 1970 UTC (any status), or 0 when there was no answer or no readable date.
bool httpGet(const std::string& url, const Sink& sink, std::string& error, Deadline deadline,
             std::uint64_t* serverTime = nullptr);
