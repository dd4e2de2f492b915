// A static HTTP server of one release store, for trials and the demo. Only the names of the
// store layout are ever answered with a file ("/manifest.txt", "/trust.txt", "/releases/N.txt",
// and "/files/", "/indexes/", "/patchlists/", "/signatures/" followed by a digest, "/patches/"
// by two), each a regular file (never a link) of the store; anything else is 404, so no form of
// traversal reaches outside the store. manifest.txt is never cached; what is named by the
// digests of what it holds or makes is cached for a year. Production stores go on any static
// web server.
// The Linux build serves with cpp-httplib (posix/store_server.cpp); the Windows build has no
// server (win32/store_server.cpp) and says so.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace release {

// The store-relative path that a request target (as sent, query allowed) names, or false when
// the target is not exactly one of the servable forms. Percent-escapes never match.
bool servableTarget(const std::string& target, std::string& relative);

// The Cache-Control value for a servable store path.
std::string cacheControlFor(const std::string& relative);

class StoreServer {
  public:
    // One line per request: "ADDRESS METHOD TARGET STATUS". Called from the server's threads,
    // one call at a time.
    using Log = std::function<void(const std::string& line)>;

    StoreServer();
    ~StoreServer();  // stops the server
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;

    // Listens on `address`:`port` (port 0: any free port) and serves on threads of its own.
    bool start(const std::filesystem::path& store, const std::string& address, int port, Log log,
               std::string& error);
    int port() const;
    // Blocks until stop() is called from another thread.
    void wait();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace release
