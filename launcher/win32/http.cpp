/*
 * Hands a plain get, without deadline or server time, to getWhole.
 */
#include "launcher/http.h"

#include "launcher/win32/winhttp_get.h"

bool httpGet(const std::string& url, const Sink& sink, std::string& error) {
    return winhttp_get::getWhole(url, sink, error);
}
