// libcurl shares connections through each thread's ConnectionReuse: a run needs no more.
#include "launcher/http.h"

HttpSession::HttpSession() {}
HttpSession::~HttpSession() {}

ConnectionReuse::ConnectionReuse(const HttpSession*) : ConnectionReuse() {}
