#include <httplib.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "launcher/file_ops.h"
#include "release/serve.h"

namespace release {

struct StoreServer::Impl {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> finished{false};
    int port = 0;
};

namespace {

// Request targets come from anyone; the log shows them with control bytes masked.
std::string printable(const std::string& text) {
    std::string shown = text.substr(0, 300);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return shown;
}

void notFound(httplib::Response& response) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
}

void serveFile(const std::filesystem::path& store, const httplib::Request& request,
               httplib::Response& response) {
    std::string relative;
    if (!servableTarget(request.target, relative)) return notFound(response);
    const std::filesystem::path path = store / relative;
    const FileStatus status = fileStatus(path);
    auto reader = std::make_shared<FileReader>();
    std::string error;
    if (status.kind != Kind::file || !reader->open(path, &error)) return notFound(response);

    const std::string type =
        relative.ends_with(".txt") ? "text/plain; charset=utf-8" : "application/octet-stream";
    response.set_header("Cache-Control", cacheControlFor(relative));
    if (status.size == 0) {
        response.set_content("", type);
        return;
    }
    auto position = std::make_shared<std::uint64_t>(0);
    response.set_content_provider(
        status.size, type,
        [reader, position](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::string failure;
            if (offset != *position && !reader->seek(offset, &failure)) return false;
            char buffer[65536];
            std::size_t count = 0;
            if (!reader->read(buffer, std::min(length, sizeof(buffer)), count, &failure) ||
                count == 0) {
                return false;  // the file shrank or broke: the client sees a cut body
            }
            *position = offset + count;
            return sink.write(buffer, count);
        });
}

// Why `address`:`port` cannot be listened on: the library only says that it failed, so the
// bind is tried once more with the same options to learn the system's reason.
std::string listenFailure(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int code = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found)) {
        return gai_strerror(code);
    }
    std::string reason = "the server library refused it";
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        reason = strerror(errno);
    } else {
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 1) != 0) {
            reason = strerror(errno);
        }
        close(fd);
    }
    freeaddrinfo(found);
    return reason;
}

}  // namespace

StoreServer::StoreServer() : impl(std::make_unique<Impl>()) {}

StoreServer::~StoreServer() { stop(); }

bool StoreServer::start(const std::filesystem::path& store, const std::string& address, int port,
                        Log log, std::string& error) {
    httplib::Server& server = impl->server;
    server.set_pre_routing_handler(
        [](const httplib::Request& request, httplib::Response& response) {
            if (request.method == "GET" || request.method == "HEAD") {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            return httplib::Server::HandlerResponse::Handled;
        });
    server.Get(".*", [store](const httplib::Request& request, httplib::Response& response) {
        serveFile(store, request, response);
    });
    // The library's default adds SO_REUSEPORT, which lets a second server bind a port in use
    // and quietly take half of its requests.
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.set_logger([log](const httplib::Request& request, const httplib::Response& response) {
        log(request.remote_addr + " " + printable(request.method) + " " +
            printable(request.target) + " " + std::to_string(response.status));
    });
    const int bound = port == 0 ? server.bind_to_any_port(address)
                                : (server.bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                listenFailure(address, port);
        return false;
    }
    impl->port = bound;
    impl->thread = std::thread([this] {
        impl->server.listen_after_bind();
        impl->finished = true;
    });
    return true;
}

int StoreServer::port() const { return impl->port; }

void StoreServer::wait() {
    if (impl->thread.joinable()) impl->thread.join();
}

void StoreServer::stop() {
    if (!impl->thread.joinable()) return;
    // The server ignores stop() until its loop has begun.
    while (!impl->server.is_running() && !impl->finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl->server.stop();
    impl->thread.join();
}

}  // namespace release
