// The Linux port's httpGet against a server on 127.0.0.1 that answers each connection with bytes
// from the input as the raw response and then closes, so status lines, headers, chunked framing,
// lengths, redirects and early closes all come from the fuzzer. Properties: no crash and no leak
// (memory by LeakSanitizer, descriptors counted around each call), chunks of 1 to 65536 bytes,
// no chunk after the sink said stop, `error` untouched on success and otherwise exactly one of
// the five texts for the URL that was asked for (with a nonzero error number in "cannot reach"),
// and a status behind each outcome: success, "cut" and "stopped" only when some response that a
// connection got said 200, "answered N" only when one said N.
//
// Input: an optional first line "stop N" makes the sink refuse the chunk that takes the body past
// N bytes. The rest is one or more responses separated by "\n--next--\n": the k-th connection of
// a call gets the k-th response, later ones the last. Every other host or port that a redirect
// names reaches the same server through the proxy setting, so no input reaches the network.
// MIRASK_FUZZ_TRACE=1 prints each request line and each outcome, to see what a saved input does.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/check.h"
#include "launcher/http.h"

namespace {

const bool tracing = std::getenv("MIRASK_FUZZ_TRACE") != nullptr;
const std::string separator = "\n--next--\n";

// Some line of the response is a status line with `code`. Looser than any client, so that an
// outcome without it means the client took some other line for a status line.
bool saysStatus(const std::string& response, const std::string& code) {
    std::string lower = response;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::size_t at = lower.find("http/"); at != std::string::npos;
         at = lower.find("http/", at + 1)) {
        std::size_t space = lower.find_first_of(" \r\n", at);
        if (space == std::string::npos || lower[space] != ' ') continue;
        std::size_t digits = lower.find_first_not_of(' ', space);
        if (digits != std::string::npos && lower.compare(digits, code.size(), code) == 0) {
            return true;
        }
    }
    return false;
}

// Serves one connection at a time until stop().
class FuzzServer {
  public:
    bool start() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 16) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        shutdown(listener, SHUT_RDWR);  // wakes the poll
        if (thread.joinable()) thread.join();
        close(listener);
    }

    void setResponses(std::vector<std::string> next) {
        std::lock_guard lock(mutex);
        responses = std::move(next);
        served = 0;
    }

    // Once no connection is being served or waits to be accepted: how many connections were
    // answered since setResponses().
    std::size_t waitIdle() {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return busy == 0 && !pending(); });
        return served;
    }

    int port = 0;

  private:
    bool pending() const {
        pollfd entry{listener, POLLIN, 0};
        return poll(&entry, 1, 0) > 0;
    }

    void serve() {
        for (;;) {
            pollfd entry{listener, POLLIN, 0};
            if (poll(&entry, 1, -1) < 0) continue;
            std::string bytes;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                ++busy;  // before accept, so waitIdle never sees the connection in neither state
                if (!responses.empty()) {
                    bytes = responses[std::min(served, responses.size() - 1)];
                }
                ++served;
            }
            int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                answer(connection, bytes);
                close(connection);
            }
            {
                std::lock_guard lock(mutex);
                --busy;
            }
            idle.notify_all();
        }
    }

    // Reads the request head first: closing on unread bytes would reset the connection and lose
    // the answer. A TLS hello has no blank line, so its first byte ends the wait.
    static void answer(int connection, const std::string& bytes) {
        timeval timeout{2, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::string request;
        char buffer[4096];
        while (request.size() < 65536 && request.find("\r\n\r\n") == std::string::npos &&
               (request.empty() || request[0] != '\x16')) {
            ssize_t count = recv(connection, buffer, sizeof(buffer), 0);
            if (count <= 0) break;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        if (tracing) {
            std::fprintf(stderr, "request: %s\n",
                         fuzz::show(request.substr(0, request.find('\r'))).c_str());
        }
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t count =
                send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) break;
            sent += static_cast<std::size_t>(count);
        }
        shutdown(connection, SHUT_WR);
    }

    int listener = -1;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::string> responses;
    std::size_t served = 0;
    int busy = 0;
    bool stopping = false;
};

FuzzServer& server = *new FuzzServer;  // still serving while static objects are destroyed
std::string& url = *new std::string;

// How the calls ended, printed at exit to show which outcomes a run reached.
std::map<std::string, std::uint64_t>& outcomes = *new std::map<std::string, std::uint64_t>;

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) fuzz::fail("cannot list /proc/self/fd");
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

bool decimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Which of the five texts `error` is for `url`, with the number of "cannot reach"; empty when it
// is none of them.
std::string kindOf(const std::string& error) {
    if (error == "bad address " + url) return "bad address";
    if (error == "download of " + url + " cut") return "cut";
    if (error == "download of " + url + " stopped") return "stopped";
    const std::string reach = "cannot reach " + url + " (error ";
    if (error.starts_with(reach) && error.ends_with(")")) {
        const std::string number = error.substr(reach.size(), error.size() - reach.size() - 1);
        // 0 is the client's own "no error": a failure must carry the client's error number.
        if (decimal(number) && number.find_first_not_of('0') != std::string::npos) {
            return "cannot reach " + number;
        }
    }
    const std::string answered = url + " answered ";
    if (error.starts_with(answered)) {
        const std::string number = error.substr(answered.size());
        if (decimal(number) && number != "200") return "answered";
    }
    return {};
}

void stopServer() {
    server.stop();
    std::string line = "outcomes:";
    for (const auto& [kind, count] : outcomes) {
        line += " " + kind + " " + std::to_string(count) + ",";
    }
    if (!outcomes.empty()) line.pop_back();
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!server.start()) fuzz::fail("cannot start the fuzzing server on 127.0.0.1");
    std::atexit(stopServer);
    url = "http://127.0.0.1:" + std::to_string(server.port) + "/manifest.txt";
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port);
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        setenv(name, proxy.c_str(), 1);
    }
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    // The client's one-time set-up, plain and TLS, happens before the first descriptor count.
    std::string error;
    const Sink takeAll = [](const char*, std::uint64_t) { return true; };
    server.setResponses({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    httpGet(url, takeAll, error);
    server.setResponses({"HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/x\r\n\r\n",
                         "HTTP/1.1 200 Connection established\r\n\r\n"});
    httpGet(url, takeAll, error);
    server.waitIdle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::uint64_t stopAfter = UINT64_MAX;
    if (input.starts_with("stop ")) {
        const std::size_t lf = input.find('\n');
        const std::string number = input.substr(5, lf == std::string::npos ? 0 : lf - 5);
        if (decimal(number) && number.size() <= 9) {
            stopAfter = std::stoull(number);
            input.erase(0, lf + 1);
        }
    }
    std::vector<std::string> responses;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find(separator, start);
        responses.push_back(input.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + separator.size();
    }
    server.waitIdle();
    server.setResponses(responses);
    const int before = openDescriptors();

    std::uint64_t received = 0;
    bool stopped = false;
    const std::string untouched = "untouched";
    std::string error = untouched;
    const bool ok = httpGet(
        url,
        [&](const char* bytes, std::uint64_t count) {
            fuzz::check(!stopped, [&] { return "a chunk after the sink said stop"; });
            fuzz::check(bytes != nullptr, [&] { return "a chunk without bytes"; });
            fuzz::check(count >= 1 && count <= 65536,
                        [&] { return "a chunk of " + std::to_string(count) + " bytes"; });
            received += count;
            stopped = received > stopAfter;
            return !stopped;
        },
        error);

    const std::size_t served = std::min(server.waitIdle(), responses.size());
    // The outcome's status must be in a response that a connection got.
    auto servedStatus = [&](const std::string& code) {
        for (std::size_t i = 0; i < served; ++i) {
            if (saysStatus(responses[i], code)) return true;
        }
        return false;
    };
    if (tracing) {
        std::fprintf(stderr, "%s, %llu bytes, %s\n", ok ? "true" : "false",
                     static_cast<unsigned long long>(received), fuzz::show(error).c_str());
    }
    const int after = openDescriptors();
    fuzz::check(after == before, [&] {
        return "descriptors before the call " + std::to_string(before) + ", after " +
               std::to_string(after);
    });
    if (ok) {
        ++outcomes["true"];
        fuzz::check(error == untouched,
                    [&] { return "error changed on success: " + fuzz::show(error); });
        fuzz::check(!stopped, [&] { return "success although the sink said stop"; });
        fuzz::check(servedStatus("200"), [&] { return "success although no response said 200"; });
        return 0;
    }
    const std::string kind = kindOf(error);
    fuzz::check(!kind.empty(), [&] { return "not one of the five texts: " + fuzz::show(error); });
    ++outcomes[kind];
    if (kind == "cut" || kind == "stopped") {
        fuzz::check(servedStatus("200"),
                    [&] { return fuzz::show(error) + " but no response said 200"; });
    }
    if (kind == "answered") {
        const std::string code = error.substr(error.rfind(' ') + 1);
        fuzz::check(servedStatus(code),
                    [&] { return fuzz::show(error) + " but no response said so"; });
    }
    fuzz::check((kind == "stopped") == stopped, [&] {
        return "the sink " + std::string(stopped ? "stopped" : "did not stop") +
               ", error: " + fuzz::show(error);
    });
    return 0;
}
