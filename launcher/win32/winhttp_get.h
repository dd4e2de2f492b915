// The WinHTTP GET that httpGet and httpGetRange share, private to launcher/win32/. Inline, so
// that the launcher, which calls httpGet alone, compiles to the same code as when it was one
// function.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "launcher/http.h"
#include "launcher/local_files.h"

namespace winhttp_get {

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
// the headers of the answer that ends WinHTTP's redirects. False with httpGet's "bad address"
// or "cannot reach" text in `error`.
inline bool send(const std::string& url, const wchar_t* headers, Handles& handles,
                 std::string& error) {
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

    auto cannotReach = [&] {
        error = "cannot reach " + url + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    };
    handles.session = WinHttpOpen(L"mirask-launcher", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!handles.session) return cannotReach();
    handles.connection = WinHttpConnect(handles.session, host, parts.nPort, 0);
    if (!handles.connection) return cannotReach();
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    handles.request = WinHttpOpenRequest(handles.connection, L"GET", path, nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!handles.request) return cannotReach();
    if (!WinHttpSendRequest(handles.request, headers ? headers : WINHTTP_NO_ADDITIONAL_HEADERS,
                            headers ? static_cast<DWORD>(-1L) : 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0)) {
        return cannotReach();
    }
    if (!WinHttpReceiveResponse(handles.request, nullptr)) return cannotReach();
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

// Reads the body to its end into `sink`, counting it in `received`. False with "download of
// URL cut" (the read failed) or "stopped" (the sink said so) in `error`.
inline bool readBody(HINTERNET request, const std::string& url, const Sink& sink,
                     std::uint64_t& received, std::string& error) {
    constexpr DWORD bufferSize = 65536;
    auto buffer = std::make_unique<char[]>(bufferSize);  // zero-filled
    for (;;) {
        DWORD count = 0;
        if (!WinHttpReadData(request, buffer.get(), bufferSize, &count)) {
            error = "download of " + url + " cut";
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

}  // namespace winhttp_get
