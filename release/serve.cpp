/*
 * Decides which request targets of a store are answered and how long the answers may be cached,
 * and runs the command that serves a store. servableTarget matches a target against a closed list
 * of forms and yields a store-relative path, from whose folder cacheControlFor picks the header
 * value. serveCommand checks the options and the folder, starts a StoreServer and then blocks in
 * its wait(). One mutex orders the console output between the command's first line and the log
 * lines from the server's threads.
 */
#include "release/serve.h"

#include <mutex>

#include "launcher/file_ops.h"
#include "release/arguments.h"
#include "release/store.h"

namespace release {
namespace {

const CommandInfo info{
    "serve",
    "STORE_DIR [--bind ADDR] [--port N]",
    "Serves a store over HTTP for trials and demos (Linux build only).",
    "Only manifest.txt, trust.txt, releases/N.txt and signatures/<sha256> (Cache-Control:\n"
    "no-cache) and files/<sha256>, indexes/<sha256>, patches/<sha256>-<sha256> and\n"
    "patchlists/<sha256> (Cache-Control: public, max-age=31536000, immutable) are served;\n"
    "every other request is answered 404. A request for one byte range gets it\n"
    "(206), or 416 when the file has no such bytes. One line is printed per request.\n"
    "Production stores go on any static web server or CDN: upload the contents and signatures\n"
    "first and manifest.txt last.\n"
    "\n"
    "options:\n"
    "  --bind ADDR  the address to listen on (default 127.0.0.1)\n"
    "  --port N     the port (default 8080; 0 picks a free one)\n"
    "\n"
    "The first line is \"serving STORE_DIR on http://ADDR:PORT/\". Stop with Ctrl-C.\n"
    "exit: 1 the store or the address cannot be used, 2 usage\n",
    {},
    {"--bind", "--port"},
    1,
    1};

// True for an empty text, so a caller that needs at least one character tests for that itself.
bool allOf(const std::string& text, bool (*accept)(char)) {
    for (char c : text) {
        if (!accept(c)) return false;
    }
    return true;
}

}  // namespace

// Names are compared as sent, with nothing decoded or resolved, so "/%6danifest.txt" and
// "/files/../manifest.txt" match no form. `relative` is written only when the result is true.
bool servableTarget(const std::string& target, std::string& relative) {
    // Without a '?' find returns npos and substr keeps the whole target;
    // "/manifest.txt?cache=bust" is cut to "/manifest.txt".
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/manifest.txt" || path == "/trust.txt") {
        // The leading '/' has to go: std::filesystem would let an absolute path replace the folder
        // it is joined to.
        relative = path.substr(1);
        return true;
    }
    // A signature is renewed in place (mirask-release sign), so it is served like a manifest.
    if (path.starts_with("/signatures/") && isContentName(path.substr(12))) {
        relative = path.substr(1);
        return true;
    }
    // Named by the digests of what they hold or make: never changed in place.
    for (const char* folder : {update::store::filesFolder, update::store::indexesFolder,
                               update::store::patchesFolder, update::store::patchListsFolder}) {
        // With a '/' at both ends the folder's name has to match whole.
        const std::string prefix = "/" + std::string(folder) + "/";
        if (!path.starts_with(prefix)) continue;
        const std::string name = path.substr(prefix.size());
        // The conversion to std::string makes == compare the text and not two pointers. A patch is
        // named by two digests, the other three kinds by one.
        if (std::string(folder) == update::store::patchesFolder ? isPatchName(name)
                                                                : isContentName(name)) {
            relative = path.substr(1);
            return true;
        }
    }
    if (path.starts_with("/releases/") && path.ends_with(".txt")) {
        // 10 is the length of "/releases/" and 14 adds that of ".txt": "/releases/12.txt" has 16
        // characters, which leaves 2, "12". The two parts cannot overlap, so the shortest path to
        // get here, "/releases/.txt", gives 0 and the subtraction never wraps.
        const std::string number = path.substr(10, path.size() - 14);
        // Nine digits reach 999999999, which still fits 32 bits.
        if (!number.empty() && number.size() <= 9 &&
            allOf(number, [](char c) { return c >= '0' && c <= '9'; })) {
            relative = path.substr(1);
            return true;
        }
    }
    return false;
}

// Takes a path as servableTarget yields it, without a leading '/'. What lies outside the four
// folders gets no-cache, so a new kind of name is revalidated by caches until it is listed here.
std::string cacheControlFor(const std::string& relative) {
    // Contents, their indexes, patches and patch lists are named by digests: they never change.
    for (const char* folder : {update::store::filesFolder, update::store::indexesFolder,
                               update::store::patchesFolder, update::store::patchListsFolder}) {
        if (relative.starts_with(std::string(folder) + "/")) {
            return "public, max-age=31536000, immutable";
        }
    }
    return "no-cache";
}

int serveCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    // A negative result means go on; from 0 up it is the exit code to return.
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    std::uint32_t port = 8080;
    // `port` has 32 bits, so 70000 may parse and is stopped by the second test. 0 passes and asks
    // for a free port.
    if (line.values.contains("--port") &&
        (!parseNumber(line.values["--port"], port) || port > 65535)) {
        return usageError(info, "--port takes a number from 0 to 65535", console);
    }
    const std::string address =
        line.values.contains("--bind") ? line.values["--bind"] : "127.0.0.1";
    const std::string storeText = line.operands[0];
    const std::filesystem::path store = pathFromUtf8(storeText);
    if (std::string problem = folderProblem(storeText); !problem.empty()) {
        console.err << printable(problem) << "\n";
        return exitFailed;
    }
    // Declared before the server so that it outlives it: locals are destroyed in reverse order,
    // and ~StoreServer stops the threads that log through this mutex.
    std::mutex mutex;
    StoreServer server;
    std::string error;
    auto log = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        console.out << text << std::endl;
    };
    // Held until the first line is out: a log line never comes before it.
    std::unique_lock<std::mutex> first(mutex);
    // On failure `first` is destroyed, and so unlocked, before the server is, so a thread waiting
    // in `log` cannot hold up the server's end.
    if (!server.start(store, address, static_cast<int>(port), log, error)) {
        console.err << printable(error) << "\n";
        return exitFailed;
    }
    // An IPv6 address goes in brackets, as its colons would otherwise run into the port: "::1"
    // becomes "[::1]".
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    // The port is asked of the server, since with --port 0 the option does not tell it. std::endl
    // flushes, so a program waiting for this line gets it at once.
    console.out << "serving " << printable(storeText) << " on http://" << host << ":"
                << server.port() << "/" << std::endl;
    // Has to come before wait(), or every thread that logs a request would block for as long as
    // the server runs.
    first.unlock();
    server.wait();
    return exitOk;
}

}  // namespace release
