// Encrypted private key files, on both platforms (CNG under Wine, OpenSSL on Linux): keys that
// OpenSSL encrypted (tests/keys/), and keys that keygen --encrypt writes.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include "launcher/file_ops.h"
#include "release/keys/key_file.h"
#include "release/keys/key_pem.h"
#include "release/test_support.h"
#include "tests/support.h"
#include "update/signature.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The passphrase and public key of the keys in tests/keys/ (see its README).
const std::string passphrase = "test passphrase \xc3\xa9t\xc3\xa9";
const std::string publicKey =
    "0c7e132e5a209d92a601cfbcdf77e9ce8b1b19899bd24f2d404f293ba2550f1b"
    "f3443d31c2135e3c5508597272a2bfe06ea4280b6f7ddb24860292d2b46077a8";

// MIRASK_KEY_PASSPHRASE for this process and the programs it starts, while the object lives.
class PassphraseVariable {
  public:
    explicit PassphraseVariable(const std::string& value) { set(&value); }
    ~PassphraseVariable() { set(nullptr); }

  private:
    static void set(const std::string* value) {
#ifdef _WIN32
        // The wide environment, which the tool reads: the passphrase's letters beyond ASCII
        // arrive exactly.
        SetEnvironmentVariableW(L"MIRASK_KEY_PASSPHRASE",
                                value ? pathFromUtf8(*value).c_str() : nullptr);
#else
        if (value) {
            setenv(release::passphraseVariable, value->c_str(), 1);
        } else {
            unsetenv(release::passphraseVariable);
        }
#endif
    }
};

// A copy of tests/keys/NAME that only its owner may read, as a key file must be on Linux.
fs::path keyCopy(const TempDir& root, const std::string& name, const std::string& text) {
    const fs::path key = root / name;
    writeFile(key, text);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    return key;
}

std::string fixture(const std::string& name) {
    return readWholeFile(pathFromUtf8(MIRASK_TEST_KEYS "/" + name));
}

TEST(KeyFileTest, ReadsKeysOpensslEncryptedAndRefusesOtherSchemes) {
    TempDir root;
    const std::string otherScheme =
        " is encrypted in a way mirask-release does not read: it reads PKCS#8 with PBES2, "
        "PBKDF2 (HMAC-SHA256 or HMAC-SHA1) and AES-128, AES-192 or AES-256 in CBC mode, as "
        "openssl pkcs8 -topk8 -v2 aes-256-cbc writes";
    struct Case {
        std::string file;
        std::string passphrase;
        std::string problem;  // after the key file's name; empty: read
        bool damage = false;  // one line of base64 taken out
    };
    const std::vector<Case> cases = {
        // What openssl genpkey -aes256 writes.
        {"aes256-sha256.pem", passphrase, ""},
        {"aes192-sha256.pem", passphrase, ""},
        // No PRF named: HMAC-SHA1.
        {"aes128-sha1.pem", passphrase, ""},
        {"aes256-sha256.pem", "test passphrase ete", ": wrong passphrase"},
        {"aes128-sha1.pem", "", ": wrong passphrase"},
        {"aes256-sha512.pem", passphrase, otherScheme},
        {"des3-sha256.pem", passphrase, otherScheme},
        {"pbe-sha1-3des.pem", passphrase, otherScheme},
        // OpenSSL's older "Proc-Type: 4,ENCRYPTED" headers around SEC1.
        {"legacy-aes256.pem", passphrase, otherScheme},
        {"aes256-sha256.pem", passphrase, " is not a readable encrypted private key (PKCS#8)",
         true},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " with \"" + c.passphrase + "\"");
        std::string text = fixture(c.file);
        ASSERT_FALSE(text.empty());
        if (c.damage) {
            const std::size_t second = text.find('\n', text.find('\n') + 1);
            text.erase(second + 1, text.find('\n', second + 1) - second);
        }
        const fs::path key = keyCopy(root, std::to_string(++serial) + ".pem", text);
        PassphraseVariable variable(c.passphrase);
        release::SigningKey read;
        std::string problem;
        const bool loaded = release::loadSigningKey(arg(key), read, problem);
        if (c.problem.empty()) {
            ASSERT_TRUE(loaded) << problem;
            EXPECT_EQ(update::hexFromBytes(read.publicKey), publicKey);
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(problem, arg(key) + c.problem);
        }
    }
}

TEST(KeyFileTest, KeygenEncryptsWithThePassphraseAndNothingWithout) {
    TempDir root;
    const fs::path key = root / "key.pem";
    std::string made;
    {
        PassphraseVariable variable(passphrase);
        const Result run = tool({"keygen", arg(key), "--encrypt"});
        ASSERT_EQ(run.code, 0) << run.err;
        made = run.out.substr(0, 128);
    }
    release::EncryptedKey encrypted;
    std::string reason;
    ASSERT_EQ(release::parseEncryptedKeyPem(readWholeFile(key), encrypted, reason),
              release::Encryption::pbes2)
        << reason;
    EXPECT_GE(encrypted.iterations, 600000u);
    EXPECT_EQ(encrypted.prf, release::EncryptedKey::Prf::hmacSha256);
    EXPECT_EQ(encrypted.salt.size(), 16u);
    EXPECT_EQ(encrypted.keyLength, 32u);
    struct Case {
        std::string passphrase;
        bool read;
    };
    for (const Case& c : {Case{passphrase, true}, Case{"test passphrase", false}}) {
        PassphraseVariable variable(c.passphrase);
        release::SigningKey read;
        std::string problem;
        if (c.read) {
            ASSERT_TRUE(release::loadSigningKey(arg(key), read, problem)) << problem;
            EXPECT_EQ(update::hexFromBytes(read.publicKey), made);
        } else {
            EXPECT_FALSE(release::loadSigningKey(arg(key), read, problem));
            EXPECT_EQ(problem, arg(key) + ": wrong passphrase");
        }
    }
    // The built program, its standard input no terminal and no passphrase given: no key.
    const fs::path none = root / "none.pem";
    const Result refused = program({"keygen", arg(none), "--encrypt"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "keygen --encrypt needs a passphrase: set MIRASK_KEY_PASSPHRASE or run on a "
              "terminal\n");
    EXPECT_EQ(fileStatus(none).kind, Kind::missing);
}

}  // namespace
