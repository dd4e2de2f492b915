#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "launcher/http.h"
#include "release/key_pem.h"
#include "release/signing.h"
#include "release/test_support.h"
#include "tests/support.h"
#include "update/signature.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::sha256Of;
using testing_support::TempDir;
using testing_support::writeFile;

const char* const notSigned = "the update server's manifest is not signed by mirask's publisher";

// A key file that others may read is refused before its text is looked at (Linux).
void ownerOnly(const fs::path& key) {
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
}

// Keys made for this test run, by the tool itself (CNG under Wine, OpenSSL on Linux).
class ReleaseSigningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::testServer().running())
            << "the test HTTP server is not running";
        fs::create_directories(keys);
        keyA = keygen("a.pem");
        keyB = keygen("b.pem");
    }

    std::string keygen(const std::string& name) {
        const Result run = tool({"keygen", arg(keys / name)});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(run.out.size() == 129 && run.out.back() == '\n' &&
                    update::isLowerHex(run.out.substr(0, 128), 128))
            << run.out;
        return run.out.substr(0, 128);
    }

    std::string signatureName(const fs::path& store) const {
        return "signatures/" + sha256Of(readWholeFile(store / "manifest.txt"));
    }

    // How often the test server was asked for `relative` below `store`'s base URL.
    static int requests(const testing_support::Store& store, const std::string& relative) {
        const auto& server = testing_support::testServer();
        const std::string below = store.baseUrl().substr(server.httpUrl("").size());
        std::string body, error;
        httpGet(
            server.httpUrl("_count/" + below + relative),
            [&](const char* bytes, std::uint64_t count) {
                body.append(bytes, count);
                return true;
            },
            error);
        return std::atoi(body.c_str());
    }

    TempDir root;
    const fs::path keys = root / "keys";
    const fs::path build = root / "build";
    std::string keyA, keyB;
    const std::map<std::string, std::string> files = {
        {"mirask.exe", "MZ game"},
        {"data/level.pak", "level one"},
    };
};

// Each row starts from a folder that holds release 4, installed from a store signed with key A,
// and offers a release 5 (or 3) changed as the row says. Every refused row must leave the folder
// exactly as it was.
TEST_F(ReleaseSigningTest, SyncAcceptsOnlyGenuineCurrentReleases) {
    struct Row {
        const char* name;
        std::vector<std::string> accepted;  // public keys given to sync
        std::function<void(const fs::path& store, const std::string& storeUrl)> offer;
        std::string reason;  // empty: accepted
    };
    const std::string a = arg(keys / "a.pem");
    const std::string b = arg(keys / "b.pem");
    auto publish = [&](const fs::path& store, const std::string& version,
                       std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"publish",   arg(build), arg(store),
                                              "--version", version,    "--force"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const Result run = tool(arguments);
        ASSERT_EQ(run.code, 0) << run.err;
    };
    auto editSignature = [&](const fs::path& store,
                             const std::function<std::string(std::string)>& change) {
        const fs::path path = store / signatureName(store);
        writeFile(path, change(readWholeFile(path)));
    };
    const std::vector<Row> rows = {
        {"valid",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {"--sign", a});
         },
         ""},
        {"valid with an expiry, among two keys",
         {keyB, keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {"--sign", a, "--expires", "30"});
         },
         ""},
        {"manifest changed by one byte, its signature moved to the new digest",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {"--sign", a});
             const std::string signature = readWholeFile(s / signatureName(s));
             std::string text = readWholeFile(s / "manifest.txt");
             text.replace(text.find("version 5"), 9, "version 6");
             writeFile(s / "manifest.txt", text);
             writeFile(s / signatureName(s), signature);
         },
         notSigned},
        {"signature changed by one digit",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {"--sign", a});
             editSignature(s, [](std::string text) {
                 const std::size_t digit = text.find("\nsignature ") + 21;
                 text[digit] = text[digit] == '0' ? '1' : '0';
                 return text;
             });
         },
         notSigned},
        {"signed with another key",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {"--sign", b});
         },
         notSigned},
        {"signed with another key but naming the accepted one",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {"--sign", b});
             editSignature(
                 s, [&](std::string text) { return text.replace(text.find(keyB), 128, keyA); });
         },
         notSigned},
        {"expired",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {});
             release::SigningKey key;
             std::string reason, signature, error;
             ASSERT_TRUE(release::parsePrivateKeyPem(readWholeFile(keys / "a.pem"), key, reason));
             ASSERT_TRUE(release::signManifestText(readWholeFile(s / "manifest.txt"), key,
                                                   secondsNow() - 1, signature, error))
                 << error;
             writeFile(s / signatureName(s), signature);
         },
         "the update server's manifest has expired"},
        {"a genuine release below the installed version",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "3", {"--sign", a});
         },
         "the update server offers version 3, older than the installed version 4"},
        {"no signature file", {keyA}, [&](auto& s, auto&) { publish(s, "5", {}); }, notSigned},
        {"a signature file with an extra line",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {"--sign", a});
             editSignature(s, [](std::string text) { return text + "comment x\n"; });
         },
         notSigned},
        {"a signature file as large as the manifest limit",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "5", {"--sign", a});
             editSignature(s, [](std::string) { return std::string(update::manifestLimit, 'x'); });
         },
         "download of URL stopped"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::Store served;
        TempDir dir;
        writeTree(build, files);
        publish(served.dir(), "4", {"--sign", a});
        const Result first = tool({"sync", served.baseUrl(), arg(dir.path()), "--key", keyA});
        ASSERT_EQ(first.code, 0) << first.out;
        const auto before = snapshot(dir.path());

        writeFile(build / "data" / "level.pak", "level two");
        row.offer(served.dir(), served.baseUrl());
        std::vector<std::string> arguments = {"sync", served.baseUrl(), arg(dir.path())};
        for (const auto& key : row.accepted) {
            arguments.push_back("--key");
            arguments.push_back(key);
        }
        const Result run = tool(arguments);
        if (row.reason.empty()) {
            EXPECT_EQ(run.code, 0) << run.out;
            EXPECT_EQ(readWholeFile(dir / "data" / "level.pak"), "level two");
            EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"),
                      readWholeFile(served.dir() / "manifest.txt"));
            continue;
        }
        std::string reason = row.reason;
        if (reason == "download of URL stopped") {
            reason = "download of " + served.baseUrl() + signatureName(served.dir()) + " stopped";
        }
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.out,
                  "Checking for updates...\n" + reason + "\nStarting the installed version.\n");
        EXPECT_TRUE(snapshot(dir.path()) == before) << "the folder changed";
    }
}

TEST_F(ReleaseSigningTest, WithoutKeysNoSignatureIsFetchedAndNoneIsNeeded) {
    testing_support::Store served;
    writeTree(build, files);
    ASSERT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version", "4", "--sign",
                    arg(keys / "a.pem")})
                  .code,
              0);
    const std::string name = signatureName(served.dir());
    TempDir plain, keyed;
    EXPECT_EQ(tool({"sync", served.baseUrl(), arg(plain.path())}).code, 0);
    EXPECT_EQ(requests(served, name), 0);
    EXPECT_EQ(tool({"sync", served.baseUrl(), arg(keyed.path()), "--key", keyA}).code, 0);
    EXPECT_EQ(requests(served, name), 1);

    // An older release, unsigned, is applied as before by a run without keys.
    writeTree(build, {{"data/level.pak", "level zero"}});
    ASSERT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version", "2", "--force"}).code,
              0);
    EXPECT_EQ(tool({"sync", served.baseUrl(), arg(plain.path())}).code, 0);
    EXPECT_EQ(readWholeFile(plain / "data" / "level.pak"), "level zero");

    for (const std::string& bad : {std::string(127, 'a'), std::string(128, 'g')}) {
        const Result usage = tool({"sync", served.baseUrl(), arg(plain.path()), "--key", bad});
        EXPECT_EQ(usage.code, 2);
        EXPECT_NE(usage.err.find("--key takes a public key of 128 hexadecimal digits"),
                  std::string::npos)
            << usage.err;
    }
}

TEST_F(ReleaseSigningTest, PublishAndSignWriteTheSignatureOfTheExactManifest) {
    const fs::path store = root / "store";
    writeTree(build, files);
    const std::uint64_t before = secondsNow();
    const Result run = tool({"publish", arg(build), arg(store), "--version", "7", "--sign",
                             arg(keys / "a.pem"), "--expires", "30"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string name = signatureName(store);
    EXPECT_EQ(sha256Of(readWholeFile(store / "releases" / "7.txt")),
              sha256Of(readWholeFile(store / "manifest.txt")));
    update::Signature signature;
    ASSERT_TRUE(update::parseSignature(readWholeFile(store / name), signature));
    EXPECT_EQ(signature.key, keyA);
    EXPECT_GE(signature.expires, before + 30 * 86400);
    EXPECT_LE(signature.expires, secondsNow() + 30 * 86400);
    EXPECT_NE(run.out.find("signed with key " + keyA + ", expires " +
                           release::expiryText(signature.expires) + ": " + name + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(store / (name + ".tmp")));

    // sign renews it in place: same name, no expiry now.
    const Result renewed = tool({"sign", arg(store), arg(keys / "a.pem")});
    ASSERT_EQ(renewed.code, 0) << renewed.err;
    EXPECT_EQ(renewed.out, "signed manifest.txt (version 7) with key " + keyA +
                               ", expires never: " + name + "\n");
    ASSERT_TRUE(update::parseSignature(readWholeFile(store / name), signature));
    EXPECT_EQ(signature.expires, 0u);

    // Nothing is written when the key cannot be used.
    writeFile(keys / "not a key.pem",
              "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    ownerOnly(keys / "not a key.pem");
    writeFile(build / "new.txt", "new");
    expectRefusedUntouched(
        "unusable key", build, store, {"--version", "8", "--sign", arg(keys / "not a key.pem")},
        {"refused: " + arg(keys / "not a key.pem") + " is not a P-256 private key in PEM form"});
    expectRefusedUntouched("missing key", build, store,
                           {"--version", "8", "--sign", arg(keys / "missing.pem")}, {});
    release::SigningKey a, b;
    std::string reason;
    ASSERT_TRUE(release::parsePrivateKeyPem(readWholeFile(keys / "a.pem"), a, reason));
    ASSERT_TRUE(release::parsePrivateKeyPem(readWholeFile(keys / "b.pem"), b, reason));
    writeFile(keys / "halves.pem", release::privateKeyPem({a.secret, b.publicKey}));
    ownerOnly(keys / "halves.pem");
    expectRefusedUntouched("the halves of two keys", build, store,
                           {"--version", "8", "--sign", arg(keys / "halves.pem")}, {});
    const auto unchanged = snapshot(store);
    const Result sign = tool({"sign", arg(store), arg(keys / "not a key.pem")});
    EXPECT_EQ(sign.code, 1);
    EXPECT_EQ(sign.err, arg(keys / "not a key.pem") +
                            " is not a P-256 private key in PEM form; nothing signed\n");
    writeFile(root / "empty" / "x", "");
    const Result noManifest = tool({"sign", arg(root / "empty"), arg(keys / "a.pem")});
    EXPECT_EQ(noManifest.code, 1);
    EXPECT_TRUE(snapshot(store) == unchanged);

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"publish", arg(build), arg(store), "--version", "8", "--expires",
                                   "3"},
          {"publish", arg(build), arg(store), "--version", "8", "--sign", arg(keys / "a.pem"),
           "--expires", "0"},
          {"sign", arg(store), arg(keys / "a.pem"), "--expires", "36501"},
          {"sign", arg(store)}}) {
        const Result usage = tool(arguments);
        EXPECT_EQ(usage.code, 2) << usage.err;
    }
    EXPECT_TRUE(snapshot(store) == unchanged);
}

TEST_F(ReleaseSigningTest, KeygenNeverReplacesAFile) {
    const std::string before = readWholeFile(keys / "a.pem");
    const Result again = tool({"keygen", arg(keys / "a.pem")});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, arg(keys / "a.pem") + " exists: keygen never replaces a key file\n");
    EXPECT_EQ(readWholeFile(keys / "a.pem"), before);
    release::SigningKey key;
    std::string reason;
    ASSERT_TRUE(release::parsePrivateKeyPem(before, key, reason)) << reason;
    EXPECT_EQ(update::hexFromBytes(key.publicKey), keyA);
    EXPECT_EQ(release::privateKeyPem(key), before);
    // No temporary file is left beside the key.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(keys)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.pem", "b.pem"}));
}

TEST_F(ReleaseSigningTest, VerifyAndLintCheckTheSignatureAsTheLauncherDoes) {
    testing_support::Store served;
    writeTree(build, files);
    ASSERT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version", "4", "--sign",
                    arg(keys / "a.pem")})
                  .code,
              0);
    const std::string name = signatureName(served.dir());
    const std::string valid = "signature: valid, key " + keyA + ", expires never\n";
    for (const std::string& source :
         {arg(served.dir()), arg(served.dir() / "manifest.txt"),
          arg(served.dir() / "releases" / "4.txt"), served.baseUrl(),
          served.baseUrl() + "releases/4.txt"}) {
        SCOPED_TRACE(source);
        const Result good = tool({"verify", source, "--key", keyB, "--key", keyA});
        EXPECT_EQ(good.code, 0) << good.out << good.err;
        EXPECT_TRUE(good.out.starts_with(valid)) << good.out;
        const Result other = tool({"verify", source, "--key", keyB});
        EXPECT_EQ(other.code, 1);
        EXPECT_TRUE(other.out.starts_with(
            "signature: " + name + " is signed with a key not given with --key: " + keyA + "\n"))
            << other.out;
    }
    const fs::path signature = served.dir() / name;
    const std::string signatureText = readWholeFile(signature);
    fs::remove(signature);
    const Result missing = tool({"verify", served.baseUrl(), "--key", keyA});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.out.starts_with("signature: missing: " + name + " is not there\n"))
        << missing.out;

    const fs::path manifest = served.dir() / "manifest.txt";
    writeFile(root / "sig", signatureText);
    const Result lint =
        tool({"lint", arg(manifest), "--key", keyA, "--signature", arg(root / "sig")});
    EXPECT_EQ(lint.code, 0) << lint.out;
    EXPECT_TRUE(lint.out.ends_with("\n" + valid)) << lint.out;
    writeFile(root / "changed.txt", readWholeFile(manifest) + "\n");
    const Result changed =
        tool({"lint", arg(root / "changed.txt"), "--key", keyA, "--signature", arg(root / "sig")});
    EXPECT_EQ(changed.code, 1);
    EXPECT_TRUE(changed.out.ends_with("signature: " + arg(root / "sig") + " does not match " +
                                      arg(root / "changed.txt") +
                                      " (a changed manifest or signature, or a signature made "
                                      "with another key than it names)\n"))
        << changed.out;
    EXPECT_EQ(tool({"lint", arg(manifest), "--key", keyA}).code, 2);
    EXPECT_EQ(tool({"lint", arg(manifest), "--signature", arg(root / "sig")}).code, 2);
}

TEST_F(ReleaseSigningTest, PruneKeepsTheSignaturesOfTheReleasesItKeeps) {
    const fs::path store = root / "store";
    std::vector<std::string> names;
    for (int version = 1; version <= 3; ++version) {
        writeTree(build, {{"data/level.pak", "level " + std::to_string(version)}});
        ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", std::to_string(version),
                        "--sign", arg(keys / "a.pem")})
                      .code,
                  0);
        names.push_back(signatureName(store));
    }
    const auto before = snapshot(store);
    const Result dry = tool({"prune", arg(store), "--keep", "2", "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("would delete " + names[0] + " (the signature of a release not kept)\n"),
              std::string::npos)
        << dry.out;
    EXPECT_TRUE(snapshot(store) == before);

    const Result run = tool({"prune", arg(store), "--keep", "2"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(fs::exists(store / names[0]));
    EXPECT_TRUE(fs::exists(store / names[1]));
    EXPECT_TRUE(fs::exists(store / names[2]));
    EXPECT_EQ(tool({"verify", arg(store), "--key", keyA}).code, 0);
}

}  // namespace
