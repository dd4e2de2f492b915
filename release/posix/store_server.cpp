#include <httplib.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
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

// The library (0.11) serves the ranges a request asks for as they came: a range that ends past
// the file gets a Content-Range beyond it and a cut body, one that starts past it is not refused,
// and even a 404's text is cut to the range. So the range is settled here, where the size is
// known: one satisfiable range is narrowed to the file, several are answered with the whole file
// (as a server may), and none is applied to anything but a file. The library reads the ranges
// from the request it handed over as const; it owns that object and reads it only later.
httplib::Ranges& rangesOf(const httplib::Request& request) {
    return const_cast<httplib::Ranges&>(request.ranges);
}

// False when the one asked range holds no byte of a file of `size` bytes.
bool settleRange(const httplib::Request& request, std::uint64_t size) {
    httplib::Ranges& ranges = rangesOf(request);
    if (ranges.size() != 1) {
        ranges.clear();
        return true;
    }
    const auto end = static_cast<ssize_t>(size);
    auto [first, last] = ranges[0];
    if (first < 0) {  // "-N": the last N bytes
        if (last <= 0) return false;
        first = std::max<ssize_t>(0, end - last);
        last = end - 1;
    } else if (last < 0 || last >= end) {
        last = end - 1;
    }
    if (first >= end || first > last) return false;
    ranges[0] = {first, last};
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", as every origin server with a clock sends it: a launcher
// built with keys reads it to tell a wrong clock from an expired release.
std::string httpDate() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[40];
    return std::string(text,
                       std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts));
}

void notFound(const httplib::Request& request, httplib::Response& response) {
    rangesOf(request).clear();
    response.status = 404;
    response.set_content("not found\n", "text/plain");
}

void serveFile(const std::filesystem::path& store, const httplib::Request& request,
               httplib::Response& response) {
    std::string relative;
    if (!servableTarget(request.target, relative)) return notFound(request, response);
    const std::filesystem::path path = store / relative;
    // The path is looked at first so that no link or pipe is ever opened; the size is then the
    // open file's, since publish may move another file to the path in between.
    auto reader = std::make_shared<FileReader>();
    FileStatus status;
    if (fileStatus(path).kind != Kind::file || !reader->open(path) || !reader->status(status) ||
        status.kind != Kind::file) {
        return notFound(request, response);
    }

    const std::string type =
        relative.ends_with(".txt") ? "text/plain; charset=utf-8" : "application/octet-stream";
    response.set_header("Cache-Control", cacheControlFor(relative));
    if (!settleRange(request, status.size)) {
        rangesOf(request).clear();
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(status.size));
        response.set_content("", type);
        return;
    }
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
        response.set_header("Date", httpDate());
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
