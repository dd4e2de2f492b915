#include "launcher/http.h"

#include "launcher/win32/winhttp_get.h"

bool httpGet(const std::string& url, const Sink& sink, std::string& error) {
    winhttp_get::Handles handles;
    if (!winhttp_get::send(url, nullptr, handles, error)) return false;

    DWORD status = winhttp_get::statusOf(handles.request);
    if (status != 200) {
        error = url + " answered " + std::to_string(status);
        return false;
    }

    // The client reports a body cut by a clean close as a normal end; a manifest cut at a line
    // end would still parse, so a declared length is held against what arrived.
    std::uint64_t declared = 0;
    bool hasDeclared = winhttp_get::declaredLength(handles.request, declared);
    std::uint64_t received = 0;
    if (!winhttp_get::readBody(handles.request, url, sink, received, error)) return false;
    if (hasDeclared && received < declared) {
        error = "download of " + url + " cut";
        return false;
    }
    return true;
}

ConnectionReuse::ConnectionReuse() {}
ConnectionReuse::~ConnectionReuse() {}

// TEMPORARY until the deadline lands in the platform layer.
bool httpGet(const std::string& url, const Sink& sink, std::string& error, Deadline deadline) {
    bool late = false;
    const bool got = httpGet(
        url,
        [&](const char* bytes, std::uint64_t count) {
            late = std::chrono::steady_clock::now() >= deadline;
            return !late && sink(bytes, count);
        },
        error);
    if (late) error = "download of " + url + " passed its deadline";
    return got;
}
