// Signing keys on Linux: the private key file's mode, and keys that OpenSSL's own tools make or
// read, so a publisher can use either.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "release/signing.h"
#include "release/test_support.h"
#include "tests/support.h"
#include "update/signature.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::TempDir;

int shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// The public key as 128 hexadecimal digits, read by OpenSSL from a private key file.
std::string opensslPublicKey(const fs::path& key, const fs::path& work) {
    const fs::path der = work / "public.der";
    if (shell("openssl pkey -in '" + key.string() + "' -pubout -outform DER -out '" + der.string() +
              "'") != 0) {
        return "openssl cannot read " + key.string();
    }
    const std::string bytes = readWholeFile(der);
    return bytes.size() == 91 ? update::hexFromBytes(bytes.substr(27)) : "not a P-256 key";
}

TEST(ReleaseSigningPosixTest, KeygenWritesAKeyOnlyItsOwnerReadsAndOpensslReads) {
    TempDir root;
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        const fs::path key = root / ("key-" + std::to_string(mask) + ".pem");
        const mode_t old = umask(mask);
        const Result run = tool({"keygen", arg(key)});
        umask(old);
        ASSERT_EQ(run.code, 0) << run.err;
        struct stat info;
        ASSERT_EQ(stat(key.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "umask " << mask;
        EXPECT_EQ(run.out, opensslPublicKey(key, root.path()) + "\n");
    }
}

TEST(ReleaseSigningPosixTest, KeysMadeByOpensslSignAndOthersAreRefused) {
    TempDir root;
    struct Case {
        const char* name;
        std::string make;    // shell command writing KEY
        std::string reason;  // empty: usable
    };
    const std::vector<Case> cases = {
        {"PKCS#8 from genpkey",
         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out KEY", ""},
        {"SEC1 with its parameters first", "openssl ecparam -name prime256v1 -genkey -out KEY", ""},
        {"SEC1 without parameters", "openssl ecparam -name prime256v1 -genkey -noout -out KEY", ""},
        {"P-384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out KEY",
         "is a key on another curve than P-256"},
        {"Ed25519", "openssl genpkey -algorithm ed25519 -out KEY", "is not an elliptic-curve key"},
        {"encrypted PKCS#8",
         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:x "
         "-out KEY",
         "is encrypted: give an unencrypted key (kept offline instead)"},
        {"encrypted SEC1",
         "openssl ecparam -name prime256v1 -genkey -noout | openssl ec -aes256 -passout pass:x "
         "-out KEY",
         "is encrypted: give an unencrypted key (kept offline instead)"},
        {"a public key",
         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | "
         "openssl pkey -pubout -out KEY",
         "is not a P-256 private key in PEM form"},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path key = root / ("key" + std::to_string(++serial) + ".pem");
        std::string command = c.make;
        command.replace(command.find("KEY"), 3, "'" + key.string() + "'");
        ASSERT_EQ(shell(command), 0) << command;
        const fs::path build = root / "build";
        const fs::path store = root / ("store" + std::to_string(serial));
        writeTree(build, {{"a.txt", "a"}});
        if (!c.reason.empty()) {
            expectRefusedUntouched(c.name, build, store, {"--version", "1", "--sign", arg(key)},
                                   {"refused: " + arg(key) + " " + c.reason});
            continue;
        }
        const Result published =
            tool({"publish", arg(build), arg(store), "--version", "1", "--sign", arg(key)});
        ASSERT_EQ(published.code, 0) << published.err;
        const Result verified =
            tool({"verify", arg(store), "--key", opensslPublicKey(key, root.path())});
        EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    }
}

}  // namespace
