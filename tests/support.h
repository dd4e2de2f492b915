// Shared test support: temporary folders, the test HTTP server started by the CTest fixture,
// and the deterministic body pattern the server sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/sha256.h"
#include "launcher/update_run.h"
#include "update/manifest.h"

namespace testing_support {

// A fresh empty folder, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  private:
    std::filesystem::path path_;
};

// The test HTTP server of this build tree (tests/http_server.py), as the fixture left it.
struct TestServer {
    int http = 0;       // plain HTTP
    int https = 0;      // HTTPS with a certificate for localhost from the test CA
    int untrusted = 0;  // HTTPS with a certificate from a CA nobody trusts
    int refused = 0;    // a port where connections are refused
    std::filesystem::path dir;

    bool running() const { return http != 0; }

    std::string httpUrl(const std::string& path) const;   // "http://127.0.0.1:PORT/" + path
    std::string httpsUrl(const std::string& path) const;  // "https://localhost:PORT/" + path
    // The folder the server serves under /www/.
    std::filesystem::path www() const { return dir / "www"; }
};

// Reads the ports the fixture's server wrote (none when MIRASK_TEST_SERVER names no running one).
const TestServer& testServer();

// Makes this process trust the test CA as the platform's users would: the Linux port through
// CURL_CA_BUNDLE; a Wine prefix through its certificate store, imported by the fixture.
void trustTestCa(const std::filesystem::path& caFile);

// Byte i of the server's pattern bodies.
inline char patternByte(std::uint64_t i) {
    return static_cast<char>((i * 31 + (i >> 8) * 7 + (i >> 16)) & 0xFF);
}
std::string pattern(std::uint64_t size);
// `size` bytes that neither compress nor repeat, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed);

void writeFile(const std::filesystem::path& path, const std::string& content);
// Copies the folder `from` with everything below it to `to`, made when missing.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to);
// The size the platform reports for the folder `path` (a file's size query answers it too).
std::uint64_t folderSize(const std::filesystem::path& path);
std::string readWholeFile(const std::filesystem::path& path);

// The product's own SHA-256 (launcher/sha256.h), by the name the tests use.
using ::sha256Of;

// A release store that the test server serves: manifest.txt and files/<sha256> in a folder of
// its own under the server's www/, removed with the object.
class Store {
  public:
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::string baseUrl() const;  // ends in "/"
    // The same store, but every files/ answer goes wrong: `kind` is reset or stall (after
    // `bytes` bytes of the content), garbage (no HTTP at all) or loop (redirects to itself); or
    // only its Range answers: ignore-range (the whole file, 200) or wrong-range (206 for the
    // range one byte further on).
    std::string faultyBaseUrl(const std::string& kind, int bytes) const;
    // Stores `content` under its digest and returns its manifest entry.
    update::File put(const std::string& content);
    // Stores any bytes under any digest, to serve a damaged content.
    void putAs(const std::string& sha256, const std::string& bytes);
    void publish(const update::Manifest& release);
    // Publishes `files` (path to content) as release `version`, with the chunk index of each
    // large content, as publish makes it.
    update::Manifest publish(int version, const std::map<std::string, std::string>& files);
    void publishText(const std::string& manifestText);
    // The body bytes the server has sent from this store so far, over every route.
    std::uint64_t bytesSent() const;
    // How many requests the server has had for files/<sha256> of this store.
    int requestsFor(const std::string& sha256) const;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::string name_;
    std::filesystem::path dir_;
};

// A fresh install folder made the launcher's `folder`, a store on the test server, and update
// runs whose texts are recorded.
class FolderTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // One run with no wait after a failed check; `texts` holds what it reported.
    Outcome run(const std::string& baseUrl);

    TempDir dir;
    Store store;
    std::vector<std::wstring> texts;
};

// A fetcher that calls `before(i)` ahead of each install(i) of `inner`, so a test can look at the
// folder before each file is put in place.
class WatchedFetcher : public Fetcher {
  public:
    WatchedFetcher(std::unique_ptr<Fetcher> inner, std::function<void(std::size_t)> before)
        : inner(std::move(inner)), before(std::move(before)) {}
    void prepare(std::size_t i) override { inner->prepare(i); }
    Failure install(std::size_t i, std::string& error) override {
        before(i);
        return inner->install(i, error);
    }
    std::size_t settle() override { return inner->settle(); }
    void finish() override { inner->finish(); }
    void reportProgress(ProgressReport report) override {
        inner->reportProgress(std::move(report));
    }

  private:
    std::unique_ptr<Fetcher> inner;
    std::function<void(std::size_t)> before;
};

}  // namespace testing_support
