// The range GET on WinHTTP: httpGet's request with a Range header. WinHTTP leaves the status and
// Content-Range to us, and sends no Accept-Encoding while decompression stays off (its default).
#include "engine/http_range.h"

#include <string>

#include "engine/range_request.h"
#include "launcher/win32/winhttp_get.h"

namespace {

// The `index`-th value of header `query`, false when the answer has no such line.
bool headerText(HINTERNET request, DWORD query, DWORD index, std::wstring& value) {
    wchar_t text[128] = {};
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text, &size, &index)) {
        // A value too long for the buffer is there, and is no range this asked for.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        value = L"?";
        return true;
    }
    value.assign(text, size / sizeof(wchar_t));
    return true;
}

// The answer's one Content-Range is `expected`.
bool says(HINTERNET request, const std::string& expected) {
    std::wstring value, second;
    return headerText(request, WINHTTP_QUERY_CONTENT_RANGE, 0, value) && value == widen(expected) &&
           !headerText(request, WINHTTP_QUERY_CONTENT_RANGE, 1, second);
}

}  // namespace

RangeAnswer httpGetRange(const std::string& url, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t total, const Sink& sink, std::string& error) {
    RangeRequest request(url, offset, length, total);
    const std::wstring header = L"Range: " + widen(request.asked);
    winhttp_get::Handles handles;
    if (!winhttp_get::send(url, header.c_str(), handles, error)) return RangeAnswer::failed;
    const DWORD status = winhttp_get::statusOf(handles.request);
    // The handles close on return, so a body judged here is never read.
    if (status == 200) return RangeAnswer::ignored;
    std::wstring declared;
    const bool exact = status == 206 && says(handles.request, request.range) &&
                       (!headerText(handles.request, WINHTTP_QUERY_CONTENT_LENGTH, 0, declared) ||
                        declared == widen(std::to_string(length)));
    if (!exact) {
        if (status == 206 || (status == 416 && !says(handles.request, request.unsatisfiable))) {
            error = request.notAsked;
        } else {
            error = url + " answered " + std::to_string(status);
        }
        return RangeAnswer::failed;
    }
    std::uint64_t read = 0;
    if (!winhttp_get::readBody(handles.request, url, request.bounded(sink), read, error)) {
        if (request.overrun) error = request.notAsked;
        return RangeAnswer::failed;
    }
    // WinHTTP takes a clean close inside a declared length for the end of the body.
    if (request.received < length) {
        error = "download of " + url + " cut";
        return RangeAnswer::failed;
    }
    return RangeAnswer::partial;
}
