/*
 * Gives the tests temporary folders, predictable content, and update stores published through a
 * local HTTP server. The server runs outside the test process: an environment variable names its
 * folder, where its ports are read once. A Store is a folder below the server's www folder, so
 * writing a file there publishes it, and its URLs come from the same name. FolderTest runs the
 * updater against such a URL and records the status texts.
 */
#include "tests/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "launcher/http.h"
#include "launcher/local_files.h"
#include "launcher/sha256.h"
#include "update/chunks.h"

namespace testing_support {

namespace fs = std::filesystem;

// The clock and a random number together keep parallel test processes out of each other's folders.
TempDir::TempDir() {
    std::random_device random;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() /
            ("mirask-test-" + std::to_string(stamp) + "-" + std::to_string(random()));
    fs::create_directories(path_);
}

// The error code overload keeps a file that cannot be deleted from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TestServer::httpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http) + "/" + path;
}

std::string TestServer::httpsUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(https) + "/" + path;
}

// Set up on the first call and shared from then on. Without the variable the result stays at its
// defaults, and FolderTest::SetUp reports that the server is not running.
const TestServer& testServer() {
    static const TestServer server = [] {
        TestServer result;
        const char* dir = std::getenv("MIRASK_TEST_SERVER");
        if (!dir) return result;
        result.dir = dir;
        std::ifstream ports(result.dir / "ports");
        std::string line;
        while (std::getline(ports, line)) {
            // For "http=8080" the sign is at 4, and the number is read from 5 on. Lines without a
            // sign are skipped.
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            int value = std::atoi(line.c_str() + eq + 1);
            if (key == "http") result.http = value;
            if (key == "https") result.https = value;
            if (key == "untrusted") result.untrusted = value;
            if (key == "refused") result.refused = value;
        }
        // Done before the first caller gets the server, so its certificates are already trusted
        // when a test uses an https URL.
        trustTestCa(result.dir / "ca.pem");
        return result;
    }();
    return server;
}

// The same seed gives the same bytes on every run. Each 64-bit word fills eight bytes, lowest
// first; for size 10 the second word gives only two.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) {
            bytes[i + b] = static_cast<char>(word >> (8 * b));
        }
    }
    return bytes;
}

std::string pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = patternByte(i);
    return bytes;
}

// Binary mode keeps the bytes exact, with no CR added on Windows, so sizes and hashes match the
// content.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string.
std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Store::Store() {
    static int serial = 0;
    std::random_device random;
    // The serial separates stores of one process, the random number those of different processes.
    name_ = "store-" + std::to_string(random()) + "-" + std::to_string(++serial);
    dir_ = testServer().www() / name_;
    fs::create_directories(dir_ / "files");
}

Store::~Store() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string Store::baseUrl() const { return testServer().httpUrl("www/" + name_ + "/"); }

std::string Store::faultyBaseUrl(const std::string& kind, int bytes) const {
    return testServer().httpUrl("www-faulty/" + kind + "/" + std::to_string(bytes) + "/" + name_ +
                                "/");
}

// The file is named by its hash, so equal contents share one stored file.
update::File Store::put(const std::string& content) {
    update::File file{sha256Of(content), content.size()};
    putAs(file.sha256, content);
    return file;
}

// The name is not checked against the bytes, so a test can store content that does not match its
// hash.
void Store::putAs(const std::string& sha256, const std::string& bytes) {
    writeFile(dir_ / "files" / sha256, bytes);
}

void Store::publish(const update::Manifest& release) { publishText(update::write(release)); }

// Stores the files, then the indexes of those of at least indexedSize bytes, and the manifest
// last, so that it never names a file not yet stored. A second call replaces the manifest but
// leaves the older files.
update::Manifest Store::publish(int version, const std::map<std::string, std::string>& files) {
    update::Manifest release{version, {}};
    for (const auto& [path, content] : files) {
        release.files[path] = put(content);
        if (content.size() >= update::indexedSize) {
            writeFile(dir_ / "indexes" / release.files[path].sha256,
                      update::writeIndex(update::chunkIndexOf(content)));
        }
    }
    publish(release);
    return release;
}

// Takes any text, so a test can also publish a manifest that update::write would not produce.
void Store::publishText(const std::string& manifestText) {
    writeFile(dir_ / "manifest.txt", manifestText);
}

void FolderTest::SetUp() {
    ASSERT_TRUE(testServer().running()) << "the test HTTP server is not running";
    setFolder(dir.path());
}

Outcome FolderTest::run(const std::string& baseUrl) {
    // The list holds the texts of the latest run only.
    texts.clear();
    return updateFolder(baseUrl, std::chrono::milliseconds(0),
                        {[&](const std::wstring& text) { texts.push_back(text); }, [](Outcome) {}});
}

void copyTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (entry.is_directory()) {
            copyTree(entry.path(), to / entry.path().filename());
        } else {
            // copy_file throws when the target file exists, so the destination must not already
            // hold files of the same names.
            fs::copy_file(entry.path(), to / entry.path().filename());
        }
    }
}

// Asks the server for its own count, sent as decimal text. An empty answer reads as 0, as it does
// in requestsFor.
std::uint64_t Store::bytesSent() const {
    std::string body, error;
    httpGet(
        testServer().httpUrl("_sent/" + name_),
        [&](const char* bytes, std::uint64_t count) {
            body.append(bytes, count);
            return true;
        },
        error);
    return std::strtoull(body.c_str(), nullptr, 10);
}

int Store::requestsFor(const std::string& sha256) const {
    std::string body, error;
    httpGet(
        testServer().httpUrl("_count/www/" + name_ + "/files/" + sha256),
        [&](const char* bytes, std::uint64_t count) {
            body.append(bytes, count);
            return true;
        },
        error);
    return std::atoi(body.c_str());
}

}  // namespace testing_support
