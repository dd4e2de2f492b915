// The WinHTTP GET that httpGet and httpGetRange share, private to launcher/win32/. Inline, so
// that the launcher, which calls httpGet alone, compiles to the same code as when it was one
// function. Each step takes a time limit as a template argument: `Unlimited`, the default,
// adds no call at all, and the deadline's limit lives in http_deadline.cpp, so the launcher,
// which never passes a deadline, links none of the calls it makes.
#pragma once

#include <windows.h>

#include <winhttp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "launcher/http.h"
#include "launcher/local_files.h"

namespace winhttp_get {

// The limit of a GET without a deadline. A limit has three members:
//   passed()            true once the deadline has passed
//   cap(request)        caps the request's time-outs at the time left; false (with the error
//                       code set) when that fails
//   nextRead(request, size)
//                       called before each read: narrows `size` (the buffer's) to what has
//                       arrived, waiting until something has; false once the deadline has passed
//                       or when the wait failed
struct Unlimited {
    static constexpr bool passed() { return false; }
    static constexpr bool cap(HINTERNET) { return true; }
    static constexpr bool nextRead(HINTERNET, DWORD&) { return true; }
};

inline std::string passedItsDeadline(const std::string& url) {
    return "download of " + url + " passed its deadline";
}

// The session of the run this thread works for (HttpSession, through ConnectionReuse), or null:
// then each request opens a session of its own and closes it with its handles.
inline thread_local HINTERNET runSession = nullptr;

// Closes the handles that were opened, request first, on every way out.
struct Handles {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;

    ~Handles() {
        if (request) WinHttpCloseHandle(request);
        if (connection) WinHttpCloseHandle(connection);
        if (session) WinHttpCloseHandle(session);
    }
};

// Sends a GET of `url` with the request header lines `headers` (none when null) and waits for
// the headers of the answer that ends WinHTTP's redirects. False with httpGet's "bad address",
// "cannot reach" or "passed its deadline" text in `error`.
template <class Limit = Unlimited>
inline bool send(const std::string& url, const wchar_t* headers, Handles& handles,
                 std::string& error, const Limit& limit = {}) {
    std::wstring wideUrl = widen(url);
    wchar_t host[256];
    wchar_t path[2048];
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2048;
    if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
        error = "bad address " + url;
        return false;
    }
    if (limit.passed()) {
        error = passedItsDeadline(url);
        return false;
    }

    auto cannotReach = [&] {
        const DWORD code = GetLastError();
        if (limit.passed()) {  // a time-out capped by the deadline
            error = passedItsDeadline(url);
        } else {
            error = "cannot reach " + url + " (error " + std::to_string(code) + ")";
        }
        return false;
    };
    HINTERNET session = runSession;
    if (!session) {
        handles.session = WinHttpOpen(L"mirask-launcher", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (!handles.session) return cannotReach();
        session = handles.session;
    }
    handles.connection = WinHttpConnect(session, host, parts.nPort, 0);
    if (!handles.connection) return cannotReach();
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    handles.request = WinHttpOpenRequest(handles.connection, L"GET", path, nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!handles.request || !limit.cap(handles.request)) return cannotReach();
    if (!WinHttpSendRequest(handles.request, headers ? headers : WINHTTP_NO_ADDITIONAL_HEADERS,
                            headers ? static_cast<DWORD>(-1L) : 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0)) {
        return cannotReach();
    }
    if (!WinHttpReceiveResponse(handles.request, nullptr)) return cannotReach();
    if (limit.passed()) {  // WinHTTP's redirects may each have taken up to the time left
        error = passedItsDeadline(url);
        return false;
    }
    return true;
}

inline DWORD statusOf(HINTERNET request) {
    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                        WINHTTP_NO_HEADER_INDEX);
    return status;
}

// The length the response declares, read as text: the numeric query is clamped to 2^31 - 1
// on some systems. False when there is no usable Content-Length.
inline bool declaredLength(HINTERNET request, std::uint64_t& length) {
    wchar_t text[32] = {};
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX)) {
        return false;
    }
    std::size_t count = size / sizeof(wchar_t);
    if (count == 0 || count > 19) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < L'0' || text[i] > L'9') return false;
        length = length * 10 + static_cast<std::uint64_t>(text[i] - L'0');
    }
    return true;
}

// The answer's Date header in seconds since 1970 UTC, or 0 when it has none that WinHTTP reads.
inline std::uint64_t serverDate(HINTERNET request) {
    SYSTEMTIME date = {};
    DWORD size = sizeof(date);
    FILETIME file = {};
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                             WINHTTP_HEADER_NAME_BY_INDEX, &date, &size, WINHTTP_NO_HEADER_INDEX) ||
        !SystemTimeToFileTime(&date, &file)) {
        return 0;
    }
    // 100 ns ticks since 1601.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    constexpr std::uint64_t ticksTo1970 = 116444736000000000ull;
    return ticks > ticksTo1970 ? (ticks - ticksTo1970) / 10000000 : 0;
}

// Reads the body to its end into `sink`, counting it in `received`. False with "download of
// URL cut" (the read failed), "stopped" (the sink said so) or "passed its deadline" in `error`.
template <class Limit = Unlimited>
inline bool readBody(HINTERNET request, const std::string& url, const Sink& sink,
                     std::uint64_t& received, std::string& error, const Limit& limit = {}) {
    constexpr DWORD bufferSize = 65536;
    auto buffer = std::make_unique<char[]>(bufferSize);  // zero-filled
    for (;;) {
        DWORD count = 0;
        DWORD size = bufferSize;
        if (!limit.nextRead(request, size) ||
            !WinHttpReadData(request, buffer.get(), size, &count)) {
            error = limit.passed() ? passedItsDeadline(url) : "download of " + url + " cut";
            return false;
        }
        if (count == 0) return true;
        received += count;
        if (!sink(buffer.get(), count)) {
            error = "download of " + url + " stopped";
            return false;
        }
    }
}

// httpGet: the body of a 200 answer, whole. False with one of httpGet's texts in `error`.
// `serverTime` as httpGet's.
template <class Limit = Unlimited>
inline bool getWhole(const std::string& url, const Sink& sink, std::string& error,
                     const Limit& limit = {}, std::uint64_t* serverTime = nullptr) {
    Handles handles;
    if (serverTime) *serverTime = 0;
    if (!send(url, nullptr, handles, error, limit)) return false;
    if (serverTime) *serverTime = serverDate(handles.request);

    DWORD status = statusOf(handles.request);
    if (status != 200) {
        error = url + " answered " + std::to_string(status);
        return false;
    }

    // The client reports a body cut by a clean close as a normal end; a manifest cut at a line
    // end would still parse, so a declared length is held against what arrived.
    std::uint64_t declared = 0;
    bool hasDeclared = declaredLength(handles.request, declared);
    std::uint64_t received = 0;
    if (!readBody(handles.request, url, sink, received, error, limit)) return false;
    if (hasDeclared && received < declared) {
        error = "download of " + url + " cut";
        return false;
    }
    return true;
}

}  // namespace winhttp_get
