// The run-wide WinHTTP session of the engine; the default launcher opens one per download.
#include "engine/http_session.h"
#include "launcher/http.h"
#include "launcher/win32/winhttp_get.h"

HttpSession::HttpSession()
    : session(WinHttpOpen(L"mirask-launcher", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {}

HttpSession::~HttpSession() {
    if (session) WinHttpCloseHandle(session);
}

ConnectionReuse::ConnectionReuse() {}

// A session that could not be opened leaves each request to open its own, and to say why that
// fails.
ConnectionReuse::ConnectionReuse(const HttpSession* session)
    : share(session ? session->handle() : nullptr) {
    if (share) winhttp_get::runSession = share;
}

ConnectionReuse::~ConnectionReuse() {
    if (share) winhttp_get::runSession = nullptr;
}
