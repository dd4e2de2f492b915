/*
 * Runs the store's HTTP server on a loopback port and checks its answers byte for byte, first
 * through a hand-written socket client and then through the program's own sync command. The
 * fixture publishes a two-file build, then plants extra files: some that must be served, and some
 * that must stay hidden. A test starts a server on port 0, asks it which port it got, sends
 * requests and compares status, headers and body. Where a callback or reader threads share data
 * with the test, a mutex or atomics guard it, and the server is stopped before the results are
 * judged.
 */
#include "release/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/http_range.h"
#include "release/posix/child.h"
#include "release/store.h"
#include "release/test_support.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::sha256Of;
using testing_support::TempDir;

// A failed connection or write, or a reply that is not HTTP/1.1, leaves status at 0, which no case
// expects, so such a failure shows up as a wrong status.
struct Answer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

// A raw request: HTTP clients tidy "/../" and escapes away before sending, and these tests need
// them to arrive as written.
Answer request(int port, const std::string& method, const std::string& target,
               const std::string& range = "") {
    Answer answer;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) close(fd);
        return answer;
    }
    // "Connection: close" makes the server end the stream after its answer. The read loop below
    // relies on that: it takes the end of the stream as the end of the body and does not look at
    // Content-Length.
    const std::string text = method + " " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n";
    // A short write counts as a failure, because half a request would leave both sides waiting for
    // the other.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return answer;
    }
    std::string all;
    char chunk[65536];
    // read gives 0 once the server has closed and a negative value on an error. Both end the loop,
    // and what arrived before is kept, so a cut answer fails the body comparison.
    for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;) {
        all.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    // The head stops before the blank line, so its last header has no "\r\n" after it. A check
    // that looks for a header with "\r\n" on both sides therefore needs another header to follow.
    // Without a blank line, find gives npos, the whole text becomes the head and the body is
    // empty.
    const std::size_t split = all.find("\r\n\r\n");
    answer.head = all.substr(0, split);
    answer.body = split == std::string::npos ? "" : all.substr(split + 4);
    // The status starts 9 characters in, after "HTTP/1.1 ". atoi stops at the space behind the
    // digits, so "HTTP/1.1 404 Not Found" gives 404.
    if (answer.head.starts_with("HTTP/1.1 ")) answer.status = std::atoi(answer.head.c_str() + 9);
    return answer;
}

class ReleaseServeTest : public ::testing::Test {
  protected:
    // The extra files are written after publishing, so the store already exists and the manifest
    // does not list them. The patch and the list hold text that does not hash to the digests in
    // their names, yet the tests expect them to be served: the name and place decide, not the
    // contents.
    void SetUp() override {
        // 300000 bytes do not fit in one read of the 65536-byte buffer in request(), so long
        // answers arrive in pieces. The empty file covers a body of length zero.
        writeTree(root / "build", {{"game.pak", testing_support::pattern(300000)}, {"empty", ""}});
        // A fatal failure here also keeps the test body from running on a store that was never
        // made.
        ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store), "--version", "1"}).code, 0);
        testing_support::writeFile(root / "secret.txt", secret);
        testing_support::writeFile(store / "files" / "notes.txt", secret);
        testing_support::writeFile(store / patch, "a patch");
        testing_support::writeFile(store / list, "a list");
        // A link under a content name must not lead out of the store.
        fs::create_symlink(root / "secret.txt", store / "files" / sha256Of(secret));
    }

    // Declared before store on purpose: members are initialized in this order, and store is built
    // from root.
    TempDir root;
    const fs::path store = root / "store";
    // The leak check searches answers for "TOP SECRET". The targets say "secret.txt" in lower
    // case, so an error page that repeats the target would not be mistaken for a leak.
    const std::string secret = "TOP SECRET, outside the store";
    const std::string patch = "patches/" + sha256Of("old") + "-" + sha256Of("new");
    const std::string list = "patchlists/" + sha256Of("manifest");
};

TEST_F(ReleaseServeTest, ServesTheStoreAndNothingElse) {
    // Guards log, because the server may call the callback from another thread while this one
    // sends requests.
    std::mutex mutex;
    std::vector<std::string> log;
    release::StoreServer server;
    std::string error;
    ASSERT_TRUE(server.start(
        store, "127.0.0.1", 0,
        [&](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(line);
        },
        error))
        << error;
    // Port 0 in start lets the system choose a free port, so tests running side by side do not
    // collide. The real number has to be asked for afterwards.
    const int port = server.port();
    ASSERT_GT(port, 0);

    const std::string pak = testing_support::pattern(300000);
    const std::string manifest = readWholeFile(store / "manifest.txt");
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;          // checked when status is 200
        std::string cacheControl;  // checked when status is 200
    };
    // 31536000 seconds are 365 days of 86400. Such a long life suits names made from digests,
    // while manifest.txt is replaced by later releases and must be checked again, hence "no-cache"
    // for it.
    const std::string immutable = "public, max-age=31536000, immutable";
    // The 404 rows try to leave the store with plain dots, with escapes in both letter cases, with
    // escaped slashes and backslashes, and with an absolute URL. After them come files inside the
    // store that are not for serving. POST and DELETE name files that GET serves, so their 405
    // comes from the method and not from the target.
    const std::vector<Case> cases = {
        {"GET", "/manifest.txt", 200, manifest, "no-cache"},
        {"HEAD", "/manifest.txt", 200, "", "no-cache"},
        {"GET", "/releases/1.txt", 200, manifest, "no-cache"},
        {"GET", "/files/" + sha256Of(pak), 200, pak, immutable},
        {"GET", "/files/" + sha256Of(""), 200, "", immutable},
        {"GET", "/" + patch, 200, "a patch", immutable},
        {"GET", "/" + list, 200, "a list", immutable},
        {"GET", "/../secret.txt", 404, "", ""},
        {"GET", "/files/../../secret.txt", 404, "", ""},
        {"GET", "/files/" + sha256Of(pak) + "/../../../secret.txt", 404, "", ""},
        {"GET", "/%2e%2e/secret.txt", 404, "", ""},
        {"GET", "/%2E%2E%2Fsecret.txt", 404, "", ""},
        {"GET", "/files%2F..%2F..%2Fsecret.txt", 404, "", ""},
        {"GET", "/files/..%2f..%2fsecret.txt", 404, "", ""},
        {"GET", "/files/%2e%2e/%2e%2e/secret.txt", 404, "", ""},
        {"GET", "/..%5c..%5csecret.txt", 404, "", ""},
        {"GET", "http://127.0.0.1/../secret.txt", 404, "", ""},
        {"GET", "/files/" + sha256Of(secret), 404, "", ""},  // a link
        {"GET", "/files/notes.txt", 404, "", ""},
        {"GET", "/mirask-release.lock", 404, "", ""},
        {"GET", "/", 404, "", ""},
        {"POST", "/manifest.txt", 405, "", ""},
        {"DELETE", "/files/" + sha256Of(pak), 405, "", ""},
    };
    for (const auto& c : cases) {
        const Answer answer = request(port, c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << "\n" << answer.head;
        // Checked before the status filter below, so refusals are searched for the secret too.
        EXPECT_EQ(answer.body.find("TOP SECRET"), std::string::npos) << c.target;
        if (c.status != 200) continue;
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
        EXPECT_TRUE(answer.body == c.body) << c.target << ": body differs";
        EXPECT_NE(answer.head.find("\r\nCache-Control: " + c.cacheControl + "\r\n"),
                  std::string::npos)
            << c.target << "\n"
            << answer.head;
    }
    // The log is read below without the mutex, so the server has to be stopped first.
    server.stop();

    // Must be fatal: the loop below indexes log by case. The requests went out one after another,
    // so line i belongs to case i.
    ASSERT_EQ(log.size(), cases.size()) << "one log line per request";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The target is logged as it was sent, with escapes still in place, for example
        // "/%2e%2e/secret.txt".
        EXPECT_EQ(log[i], "127.0.0.1 " + cases[i].method + " " + cases[i].target + " " +
                              std::to_string(cases[i].status));
    }
}

TEST_F(ReleaseServeTest, AnswersOneByteRangeOfAFile) {
    const std::string pak = testing_support::pattern(300000);
    const std::string index = "an index of chunks";
    // Written straight into the store, as the fixture's publish is given no index with this text.
    testing_support::writeFile(store / "indexes" / sha256Of(index), index);
    release::StoreServer server;
    std::string error;
    ASSERT_TRUE(server.start(
        store, "127.0.0.1", 0, [](const std::string&) {}, error))
        << error;
    const int port = server.port();

    const std::string files = "/files/" + sha256Of(pak);
    // The last ten bytes: in a file of 300000 bytes the final position is 299999. Four spellings
    // of the range below must all come out as this one.
    const std::string tail = "bytes 299990-299999/300000";
    struct Case {
        std::string target;
        std::string range;
        int status;
        std::string contentRange;  // empty: none
        std::string body;
    };
    // Both ends of a range count, so 70000-219999 is 219999 - 70000 + 1 = 150000 bytes, again more
    // than one read. In the 18-byte index, 3-7 is five bytes, the word "index".
    const std::vector<Case> cases = {
        {files, "bytes=0-9", 206, "bytes 0-9/300000", pak.substr(0, 10)},
        {files, "bytes=70000-219999", 206, "bytes 70000-219999/300000", pak.substr(70000, 150000)},
        {files, "bytes=299990-299999", 206, tail, pak.substr(299990)},
        // A range that runs past the end is narrowed to the file.
        {files, "bytes=299990-400000", 206, tail, pak.substr(299990)},
        {files, "bytes=299990-", 206, tail, pak.substr(299990)},
        {files, "bytes=-10", 206, tail, pak.substr(299990)},
        {"/indexes/" + sha256Of(index), "bytes=3-7", 206, "bytes 3-7/18", index.substr(3, 5)},
        // No byte of the file is in the range.
        {files, "bytes=300000-300009", 416, "bytes */300000", ""},
        {"/files/" + sha256Of(""), "bytes=0-0", 416, "bytes */0", ""},
        // Several ranges get the whole file; a refusal is never cut to a range.
        {files, "bytes=0-1,5-6", 200, "", pak},
        {"/files/" + sha256Of("absent"), "bytes=0-3", 404, "", "not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.range);
        const Answer answer = request(port, "GET", c.target, c.range);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        // Searched without a value, so that cases which expect no range fail on any Content-Range
        // header at all.
        const std::size_t at = answer.head.find("\r\nContent-Range: ");
        if (c.contentRange.empty()) {
            EXPECT_EQ(at, std::string::npos) << answer.head;
        } else {
            EXPECT_NE(answer.head.find("\r\nContent-Range: " + c.contentRange + "\r\n"),
                      std::string::npos)
                << answer.head;
        }
        // This covers refusals as well: "not found\n" is ten bytes, and applying the asked range
        // 0-3 to it would leave four.
        EXPECT_TRUE(answer.body == c.body) << "body of " << answer.body.size() << " bytes";
    }

    // Chunk indexes are named by their digest and cached like contents.
    const Answer whole = request(port, "GET", "/indexes/" + sha256Of(index));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, index);
    EXPECT_NE(whole.head.find("\r\nCache-Control: public, max-age=31536000, immutable\r\n"),
              std::string::npos)
        << whole.head;
    // The server's clock, which a launcher built with keys holds against its own.
    const std::size_t date = whole.head.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos) << whole.head;
    // The value starts 8 characters on, after "\r\nDate: ". The search for its end starts at date
    // + 2 to step over the line break that begins the match.
    const time_t sent = curl_getdate(
        whole.head.substr(date + 8, whole.head.find("\r\n", date + 2) - date - 8).c_str(), nullptr);
    // curl_getdate gives -1 for text it cannot read, which is decades away from now, so a
    // malformed date fails here too.
    EXPECT_LE(std::llabs(static_cast<long long>(sent - std::time(nullptr))), 60) << whole.head;

    // The launcher's own range client takes what the server gives.
    std::string body;
    // Asks for 5000 bytes from position 1000 of a 300000-byte file, that is bytes 1000 to 5999.
    // The callback appends, so the bytes may come in several pieces.
    EXPECT_EQ(httpGetRange(
                  "http://127.0.0.1:" + std::to_string(port) + files, 1000, 5000, 300000,
                  [&](const char* bytes, std::uint64_t count) {
                      body.append(bytes, count);
                      return true;
                  },
                  error),
              RangeAnswer::partial)
        << error;
    EXPECT_TRUE(body == pak.substr(1000, 5000));
}

// publish moves a new manifest.txt over the old one while players read it: each answer must be
// one whole version, never the old length with the new bytes.
TEST_F(ReleaseServeTest, ManifestAnswersAreWholeVersionsWhilePublishing) {
    // Releases of one to six files, so the manifest's length changes at every move.
    std::set<std::string> published;
    // The same manifests as in published, but in order, so that the writer can step through them
    // by index. Version 1 from the fixture is in neither, and is replaced before the server
    // starts.
    std::vector<std::string> texts;
    for (int version = 2; version <= 7; ++version) {
        std::map<std::string, std::string> files;
        for (int i = 1; i < version; ++i) files["f" + std::to_string(i)] = std::to_string(i);
        // Clears the former build, so that version v holds exactly f1 to f(v-1): one file for
        // version 2, six for version 7.
        fs::remove_all(root / "build");
        writeTree(root / "build", files);
        const Result run = tool(
            {"publish", arg(root / "build"), arg(store), "--version", std::to_string(version)});
        ASSERT_EQ(run.code, 0) << run.err;
        texts.push_back(readWholeFile(store / "manifest.txt"));
        published.insert(texts.back());
    }

    release::StoreServer server;
    std::string error;
    ASSERT_TRUE(server.start(
        store, "127.0.0.1", 0, [](const std::string&) {}, error))
        << error;
    const int port = server.port();
    std::atomic<bool> moving{true};
    std::atomic<int> answers{0}, mixed{0};
    std::mutex mutex;
    std::set<std::string> seen;
    std::string example;
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            // The request is made before the lock is taken, so the four readers overlap at the
            // server. The mutex covers only seen and example.
            while (moving) {
                const Answer answer = request(port, "GET", "/manifest.txt");
                ++answers;
                std::lock_guard<std::mutex> lock(mutex);
                if (answer.status == 200 && published.contains(answer.body)) {
                    seen.insert(answer.body);
                } else if (mixed++ == 0) {
                    // mixed++ gives the count before the increase, so only the first bad answer is
                    // kept. A failed request, with status 0, counts as bad too.
                    example = answer.head + "\n" + answer.body;
                }
            }
        });
    }
    // manifest.txt moved among the releases the way publish moves it, until a reader sees a
    // mixed answer.
    bool written = true;
    // Six texts are used in turn: move 7 writes texts[1], the manifest of version 3. The loop also
    // ends early on a failed write.
    for (int move = 0; move < 1500 && mixed == 0 && written; ++move) {
        written = release::writeText(store / "manifest.txt", store / "manifest.txt.tmp",
                                     texts[move % texts.size()], error);
    }
    // The readers are joined before any ASSERT below. A fatal assertion returns from the test, and
    // destroying a thread that is still joinable would end the whole process.
    moving = false;
    for (auto& reader : readers) reader.join();
    server.stop();

    ASSERT_TRUE(written) << error;
    EXPECT_EQ(mixed, 0) << "of " << answers << " answers; the first:\n" << example;
    // seen holds only texts that are also in published, so equal sizes mean equal sets. Without
    // this check the test would pass even if the readers had met a single version.
    EXPECT_EQ(seen.size(), published.size()) << "the readers did not see every release";
}

TEST_F(ReleaseServeTest, PublishServeSyncRoundTripThroughTheProgram) {
    Child serve({"serve", arg(store), "--port", "0"});
    ASSERT_TRUE(serve.running());
    const std::string first = serve.readLine();
    const std::string head = "serving " + arg(store) + " on http://127.0.0.1:";
    ASSERT_TRUE(first.starts_with(head) && first.ends_with("/")) << first;
    // What follows the prefix is the port and the closing slash, for example "41234/", so the URL
    // keeps its slash.
    const std::string baseUrl = "http://127.0.0.1:" + first.substr(head.size());

    TempDir dir;
    const Result sync = tool({"sync", baseUrl, arg(dir.path())});
    ASSERT_EQ(sync.code, 0) << sync.out << sync.err;
    auto synced = filesOf(snapshot(dir.path()));
    EXPECT_EQ(synced["launcher-manifest.txt"], readWholeFile(store / "manifest.txt"));
    // sync keeps the manifest under this name beside the game's files. The build has no such file,
    // so it is taken out before the two trees are compared.
    synced.erase("launcher-manifest.txt");
    EXPECT_TRUE(synced == filesOf(snapshot(root / "build")));

    // The manifest and the two contents, each logged once as it was answered.
    std::set<std::string> logged = {serve.readLine(), serve.readLine(), serve.readLine()};
    EXPECT_EQ(
        logged,
        (std::set<std::string>{
            "127.0.0.1 GET /manifest.txt 200", "127.0.0.1 GET /files/" + sha256Of("") + " 200",
            "127.0.0.1 GET /files/" + sha256Of(testing_support::pattern(300000)) + " 200"}));
}

TEST_F(ReleaseServeTest, RefusesAnAddressItCannotUse) {
    Child holder({"serve", arg(store), "--port", "0"});
    const std::string first = holder.readLine();
    // atoi stops at the slash after the port. If there is no colon, rfind gives npos, adding 1
    // wraps to 0, and the line is read from its start; text there gives port 0, which the next
    // check catches.
    const int port = std::atoi(first.substr(first.rfind(':') + 1).c_str());
    ASSERT_GT(port, 0) << first;
    // In process, so a server that wrongly shares the port is stopped rather than left serving.
    release::StoreServer second;
    std::string error;
    EXPECT_FALSE(second.start(
        store, "127.0.0.1", port, [](const std::string&) {}, error));
    EXPECT_EQ(error,
              "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    // Called although start should have failed, so stop has to accept a server that is not
    // running.
    second.stop();

    // The program says the same, and why other addresses fail.
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // The second row binds an address reserved for documentation, which a machine should not have.
    // The last two are refused for the store's path and not for an address. The program ends its
    // message with a line break, which the error from start above does not have.
    const std::vector<Case> cases = {
        {{"serve", arg(store), "--port", std::to_string(port)},
         "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n"},
        {{"serve", arg(store), "--bind", "192.0.2.1", "--port", "0"},
         "cannot listen on 192.0.2.1:0: Cannot assign requested address\n"},
        {{"serve", arg(root / "none")}, arg(root / "none") + " does not exist\n"},
        {{"serve", arg(root / "secret.txt")}, arg(root / "secret.txt") + " is not a folder\n"},
    };
    for (const auto& c : cases) {
        const Result run = program(c.arguments);
        EXPECT_EQ(run.code, 1) << c.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
