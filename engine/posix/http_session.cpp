// libcurl shares connections through each thread's ConnectionReuse: a run needs no more.
#include <curl/curl.h>

#include "engine/http_session.h"
#include "launcher/posix/curl_get.h"

HttpSession::HttpSession() {}
HttpSession::~HttpSession() {}

ConnectionReuse::ConnectionReuse() {
    CURLSH* handle = curl_share_init();
    if (!handle) return;
    // One thread uses it, so it needs no lock functions.
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share = handle;
    curl_get::threadConnections = handle;
}

ConnectionReuse::ConnectionReuse(const HttpSession*) : ConnectionReuse() {}

ConnectionReuse::~ConnectionReuse() {
    if (!share) return;
    curl_get::threadConnections = nullptr;
    curl_share_cleanup(static_cast<CURLSH*>(share));
}
