#include "release/serve.h"

namespace release {

// cpp-httplib is a compiled Linux library here; a Windows publisher has web servers enough.
struct StoreServer::Impl {};

StoreServer::StoreServer() : impl(std::make_unique<Impl>()) {}

StoreServer::~StoreServer() = default;

bool StoreServer::start(const std::filesystem::path&, const std::string&, int, Log,
                        std::string& error) {
    error =
        "serve is not available in the Windows build: put the store on any static web server "
        "(manifest.txt with Cache-Control: no-cache, files/ immutable) or run serve on Linux";
    return false;
}

int StoreServer::port() const { return 0; }

void StoreServer::wait() {}

void StoreServer::stop() {}

}  // namespace release
