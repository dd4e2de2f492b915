// The connections of the update engine's runs: one session shared by a run's threads, and the
// reuse of a thread's connections. The launcher's own downloads never reuse one: each pays for
// its connection, as specified.
#pragma once

// The client session of one run, shared by all its threads: on Windows one WinHTTP session,
// whose kept-alive connections serve every request made through it, whichever thread makes it
// (closing a session drops its connections, so a session per download pays a new connection
// each time); on Linux nothing, each thread's ConnectionReuse keeps its own. Made before and
// destroyed after every ConnectionReuse that uses it.
class HttpSession {
  public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void* handle() const { return session; }  // the platform's, or null

  private:
    void* session = nullptr;
};

// While it lives, httpGet calls on the thread that made it may reuse that thread's earlier
// connections, and TLS sessions, to the same server. On Windows the first form changes nothing;
// the second sends the thread's httpGet and httpGetRange calls through `session` (none: as the
// first).
class ConnectionReuse {
  public:
    ConnectionReuse();
    explicit ConnectionReuse(const HttpSession* session);
    ~ConnectionReuse();
    ConnectionReuse(const ConnectionReuse&) = delete;
    ConnectionReuse& operator=(const ConnectionReuse&) = delete;

  private:
    void* share = nullptr;
};
