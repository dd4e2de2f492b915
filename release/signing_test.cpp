#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <tuple>

#include "launcher/http.h"
#include "launcher/local_files.h"
#include "launcher/release_check.h"
#include "release/keys/key_pem.h"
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
        keyC = keygen("c.pem");
    }

    // The signature text of `manifestText` by the key in `file`, with `header`'s fields: what
    // someone holding that key can make, whatever the tool would refuse.
    std::string signAs(const std::string& file, const std::string& manifestText,
                       update::Signature header) const {
        release::SigningKey key;
        std::string reason, signature, error;
        EXPECT_TRUE(release::parsePrivateKeyPem(readWholeFile(keys / file), key, reason));
        EXPECT_TRUE(release::signManifestText(manifestText, header, {key}, signature, error))
            << error;
        return signature;
    }

    update::Signature header(std::uint64_t epoch = 0, std::uint64_t expires = 0,
                             const std::string& product = "mirask",
                             const std::string& channel = "stable") const {
        return {product, channel, epoch, expires, {}};
    }

    void publishTo(const fs::path& store, const std::string& version,
                   std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"publish", arg(build), arg(store), "--version",
                                              version};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const Result run = tool(arguments);
        ASSERT_EQ(run.code, 0) << run.err;
    }

    // `trust STORE --root a.pem EXTRA...`: key A is the root key in these tests.
    void trustIn(const fs::path& store, std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"trust", arg(store), "--root", arg(keys / "a.pem")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const Result run = tool(arguments);
        ASSERT_EQ(run.code, 0) << run.err;
    }

    // sync as a launcher built with root key A (and more options) runs.
    Result syncKeyed(const testing_support::Store& store, const fs::path& dir,
                     std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"sync", store.baseUrl(), arg(dir), "--key", keyA};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return tool(arguments);
    }

    // `options` with KEY_A, KEY_B and KEY_C replaced by those public keys, for tables written
    // before the keys are made.
    std::vector<std::string> withKeys(std::vector<std::string> options) const {
        for (auto& option : options) {
            if (option == "KEY_A") option = keyA;
            if (option == "KEY_B") option = keyB;
            if (option == "KEY_C") option = keyC;
        }
        return options;
    }

    // What sync prints for a check that fails in a folder with the game installed.
    static std::string refusedWith(const std::string& reason) {
        return "Checking for updates...\n" + reason + "\nStarting the installed version.\n";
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
    std::string keyA, keyB, keyC;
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
                 const std::size_t digit = text.find("\nsigned-by ") + 11 + 129 + 10;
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
             writeFile(s / signatureName(s), signAs("a.pem", readWholeFile(s / "manifest.txt"),
                                                    header(0, secondsNow() - 1)));
         },
         "the update server's manifest has expired"},
        {"a genuine release below the installed version",
         {keyA},
         [&](auto& s, auto&) {
             publish(s, "3", {});
             writeFile(s / signatureName(s),
                       signAs("a.pem", readWholeFile(s / "manifest.txt"), header()));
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
        const Result first = tool(
            {"sync", served.baseUrl(), arg(dir.path()), "--key", keyA, "--root-signs-releases"});
        ASSERT_EQ(first.code, 0) << first.out;
        const auto before = snapshot(dir.path());

        writeFile(build / "data" / "level.pak", "level two");
        row.offer(served.dir(), served.baseUrl());
        std::vector<std::string> arguments = {"sync", served.baseUrl(), arg(dir.path()),
                                              "--root-signs-releases"};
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
    EXPECT_EQ(
        tool({"sync", served.baseUrl(), arg(keyed.path()), "--key", keyA, "--root-signs-releases"})
            .code,
        0);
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
    ASSERT_EQ(signature.signers.size(), 1u);
    EXPECT_EQ(signature.signers[0].key, keyA);
    EXPECT_GE(signature.expires, before + 30 * 86400);
    EXPECT_LE(signature.expires, secondsNow() + 30 * 86400);
    EXPECT_NE(run.out.find("signed with key " + keyA + ", expires " +
                           release::expiryText(signature.expires) + ": " + name + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(store / (name + ".tmp")));

    // sign renews it in place: same name, no expiry now, and it names what it replaced.
    const std::uint64_t before30 = signature.expires;
    const Result renewed = tool({"sign", arg(store), arg(keys / "a.pem"), "--expires", "never"});
    ASSERT_EQ(renewed.code, 0) << renewed.err;
    EXPECT_EQ(renewed.out, "signed manifest.txt (version 7) with key " + keyA +
                               ", expires never: " + name + "; it replaces the signature by key " +
                               keyA + ", expires " + release::expiryText(before30) + "\n");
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
    EXPECT_EQ(names, (std::vector<std::string>{"a.pem", "b.pem", "c.pem"}));
}

TEST_F(ReleaseSigningTest, VerifyAndLintCheckTheSignatureAsTheLauncherDoes) {
    testing_support::Store served;
    writeTree(build, files);
    ASSERT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version", "4", "--sign",
                    arg(keys / "a.pem"), "--expires", "never"})
                  .code,
              0);
    const std::string name = signatureName(served.dir());
    const std::string valid = "signature: valid, key " + keyA + ", expires never\n";
    for (const std::string& source : {arg(served.dir()), arg(served.dir() / "manifest.txt"),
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

// A stolen release key signs a version no studio release will reach, and players take it. Without
// epochs every later release is "older than the installed version" for ever; a trust document
// of a new epoch that drops the stolen key lets the studio's next release in and keeps the thief
// out. Key A is the root key; B is the stolen release key, C its successor.
TEST_F(ReleaseSigningTest, ANewEpochUndoesAFastForwardByAStolenKey) {
    testing_support::Store served;
    const fs::path store = served.dir();
    TempDir dir;
    writeTree(build, files);
    trustIn(store, {"--allow", keyB});
    publishTo(store, "4", {"--sign", arg(keys / "b.pem")});
    ASSERT_EQ(syncKeyed(served, dir.path()).code, 0);
    const std::string oldTrust = readWholeFile(store / "trust.txt");

    // The thief's release, signed with the stolen key for the current epoch.
    writeTree(build, {{"mirask.exe", "MZ thief"}});
    publishTo(store, "999999999", {"--sign", arg(keys / "b.pem")});
    const std::string thiefManifest = readWholeFile(store / "manifest.txt");
    const std::string thiefSignature = readWholeFile(store / signatureName(store));
    ASSERT_EQ(syncKeyed(served, dir.path()).code, 0);
    EXPECT_EQ(readWholeFile(dir / "mirask.exe"), "MZ thief");

    // The studio: a new epoch without the stolen key, then its next release.
    trustIn(store, {"--allow", keyC, "--new-epoch", "--floor", "5"});
    writeTree(build, {{"mirask.exe", "MZ five"}});
    const Result studio = tool({"publish", arg(build), arg(store), "--version", "5", "--force",
                                "--sign", arg(keys / "c.pem")});
    ASSERT_EQ(studio.code, 0) << studio.err;
    const Result next = syncKeyed(served, dir.path());
    EXPECT_EQ(next.code, 0) << next.out;
    EXPECT_EQ(readWholeFile(dir / "mirask.exe"), "MZ five");
    EXPECT_EQ(readWholeFile(dir / "launcher-trust.txt"),
              "mirask-launcher-trust 2\nepoch 1\nversion 5\nmanifest " +
                  sha256Of(readWholeFile(store / "manifest.txt")) + "\nrequires trust.txt\n");
    const std::string newTrust = readWholeFile(store / "trust.txt");

    struct Row {
        const char* name;
        std::string trust, manifest, signature;
        std::string reason;
    };
    const std::string thiefName = "signatures/" + sha256Of(thiefManifest);
    const std::vector<Row> rows = {
        {"the thief's release as it was", newTrust, thiefManifest, thiefSignature,
         "the update server's manifest is not signed by mirask's publisher"},
        {"with the old trust document", oldTrust, thiefManifest, thiefSignature,
         "the update server's trust document is from epoch 0, older than epoch 1 this launcher "
         "trusts"},
        {"signed again for the new epoch", newTrust, thiefManifest,
         signAs("b.pem", thiefManifest, header(1)),
         "the update server's manifest is not signed by mirask's publisher"},
        {"signed for the new epoch, without a trust document", "", thiefManifest,
         signAs("b.pem", thiefManifest, header(1)), "the update server sends no trust document"},
    };
    const auto before = snapshot(dir.path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.trust.empty()) {
            fs::remove(store / "trust.txt");
        } else {
            writeFile(store / "trust.txt", row.trust);
        }
        writeFile(store / "manifest.txt", row.manifest);
        writeFile(store / thiefName, row.signature);
        const Result run = syncKeyed(served, dir.path());
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.out, refusedWith(row.reason));
        EXPECT_TRUE(snapshot(dir.path()) == before) << "the folder changed";
    }
}

// A mirror that withholds trust.txt and serves the release that root key A signed before the
// store had one. Release 1 is signed by A alone; trust.txt then names B with floor 2, and B
// signs release 2, which each row's folder took before the row changed it.
TEST_F(ReleaseSigningTest, AWithheldTrustDocumentBringsNothingBack) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& dir)> local;
        std::vector<std::string> options;  // sync's, beside --key A
        std::string reason;                // empty: accepted
    };
    const std::string none = "the update server sends no trust document";
    const std::vector<Row> rows = {
        {"a new player", [](auto& d) { fs::remove_all(d); }, {}, none},
        {"a player who took release 2", [](auto&) {}, {}, none},
        {"launcher-trust.txt deleted",
         [](auto& d) { fs::remove(d / "launcher-trust.txt"); },
         {},
         none},
        {"a build that lets the root key sign releases, after release 2",
         [](auto&) {},
         {"--root-signs-releases"},
         none},
        {"such a build, launcher-trust.txt of an older launcher",
         [](auto& d) {
             std::string text = readWholeFile(d / "launcher-trust.txt");
             ASSERT_TRUE(text.starts_with("mirask-launcher-trust 2\n") &&
                         text.ends_with("\nrequires trust.txt\n"))
                 << text;
             text.replace(0, 23, "mirask-launcher-trust 1");
             writeFile(d / "launcher-trust.txt", text.substr(0, text.size() - 19));
         },
         {"--root-signs-releases"},
         "the update server offers version 1, older than the installed version 2"},
        // What that setting allows: a player who never had a trust document can be offered any
        // release the root key signed.
        {"such a build, a new player",
         [](auto& d) { fs::remove_all(d); },
         {"--root-signs-releases"},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::Store served;
        const fs::path store = served.dir();
        TempDir dir;
        writeTree(build, {{"mirask.exe", "MZ 1"}});
        publishTo(store, "1", {"--sign", arg(keys / "a.pem")});
        trustIn(store, {"--allow", keyB, "--floor", "2"});
        writeTree(build, {{"mirask.exe", "MZ 2"}});
        publishTo(store, "2", {"--sign", arg(keys / "b.pem")});
        ASSERT_EQ(syncKeyed(served, dir.path()).code, 0);
        EXPECT_EQ(readWholeFile(dir / "launcher-trust.txt"),
                  "mirask-launcher-trust 2\nepoch 0\nversion 2\nmanifest " +
                      sha256Of(readWholeFile(store / "manifest.txt")) + "\nrequires trust.txt\n");
        row.local(dir.path());

        fs::remove(store / "trust.txt");
        writeFile(store / "manifest.txt", readWholeFile(store / "releases" / "1.txt"));
        const auto before =
            fs::exists(dir.path()) ? snapshot(dir.path()) : std::map<std::string, std::string>{};
        const Result run = syncKeyed(served, dir.path(), row.options);
        if (row.reason.empty()) {
            EXPECT_EQ(run.code, 0) << run.out;
            EXPECT_EQ(readWholeFile(dir / "mirask.exe"), "MZ 1");
            // Taken without a trust document: nothing to require yet.
            EXPECT_FALSE(
                readWholeFile(dir / "launcher-trust.txt").ends_with("requires trust.txt\n"));
            continue;
        }
        EXPECT_EQ(run.code, 3);
        EXPECT_TRUE(run.out.starts_with("Checking for updates...\n" + row.reason + "\n"))
            << run.out;
        if (!before.empty()) {
            EXPECT_TRUE(snapshot(dir.path()) == before) << "the folder changed";
        }
    }
}

// Clocks moved through the check's seam (the Linux tests move the built program's with
// faketime). A clock past the expiry is still refused, and named when the server's Date shows
// the release valid; a clock set back counts as the build time, so it keeps nothing expired
// acceptable.
TEST_F(ReleaseSigningTest, AWrongClockIsNamedAndKeepsNothingExpiredAcceptable) {
    testing_support::Store served;
    const fs::path store = served.dir();
    writeTree(build, files);
    trustIn(store, {"--allow", keyB});
    publishTo(store, "4", {"--sign", arg(keys / "b.pem")});  // expires in 30 days
    const std::string manifest = readWholeFile(store / "manifest.txt");
    const std::string current = readWholeFile(store / signatureName(store));
    const std::uint64_t in2100 = 4102444800;  // 2100-01-01 00:00:00 UTC
    const std::uint64_t in2001 = 1000000000;  // before any build of this launcher
    const std::string date =
        "20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC";
    const std::string looksExpired =
        "the update server's release looks expired because this computer's clock reads ";
    struct Row {
        const char* name;
        std::uint64_t clock;
        std::string signature;
        std::string reason;  // a regular expression
    };
    const std::vector<Row> rows = {
        {"31 days ahead: the signature looks expired", secondsNow() + 31 * 86400, current,
         looksExpired + date + "; the server's reads " + date + ": check the clock"},
        {"in 2100: the trust document looks expired too", in2100, current,
         looksExpired + "2100-01-01 00:00:00 UTC; the server's reads " + date +
             ": check the clock"},
        {"right, and the signature expired", secondsNow(),
         signAs("b.pem", manifest, header(0, secondsNow() - 1)),
         "the update server's manifest has expired"},
        {"set back to within the life of a signature long expired", in2001,
         signAs("b.pem", manifest, header(0, in2001 + 30 * 86400)),
         "the update server's manifest has expired"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(store / signatureName(store), row.signature);
        TempDir dir;
        TrustSettings settings;
        settings.rootKeys = {keyA};
        settings.clock = [clock = row.clock] { return clock; };
        RunOptions options;
        options.check = signedReleaseCheck(settings);
        std::string out;
        Frontend frontend;
        frontend.status = [&](const std::wstring& text) {
            out += std::string(text.begin(), text.end()) + "\n";  // ASCII
        };
        frontend.finished = [](Outcome) {};
        setFolder(dir.path());
        EXPECT_EQ(updateFolder(served.baseUrl(), options, frontend),
                  Outcome::checkFailedNothingInstalled);
        const std::vector<std::string> texts = lines(out);
        ASSERT_EQ(texts.size(), 3u) << out;
        EXPECT_TRUE(std::regex_match(texts[1], std::regex(row.reason))) << texts[1];
        EXPECT_EQ(texts[2], "Nothing installed yet: try again later.");
        EXPECT_FALSE(fs::exists(dir / "mirask.exe"));
    }
}

// A replayed old release, for a player whose launcher-trust.txt or record is gone, damaged or
// never was. Each row starts from a store whose trust document sets floor 3 and a folder that
// took version 4; the store then offers what the row says.
TEST_F(ReleaseSigningTest, RollbackIsRefusedWhateverTheRecordSays) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& dir)> local;  // what happened in the folder
        std::string offered;                             // "3", "2", "4 again"
        std::vector<std::string> options;                // sync's, beside --key A
        std::string reason;                              // empty: accepted
    };
    const std::vector<Row> rows = {
        {"an older release",
         [](auto&) {},
         "3",
         {},
         "the update server offers version 3, older than the installed version 4"},
        {"the record deleted",
         [](auto& d) { fs::remove(d / "launcher-manifest.txt"); },
         "3",
         {"--adopt"},
         "the update server offers version 3, older than the installed version 4"},
        {"the record with a bad line",
         [](auto& d) { writeFile(d / "launcher-manifest.txt", "version 4\nnot a line\n"); },
         "3",
         {},
         "the update server offers version 3, older than the installed version 4"},
        {"a new player offered a release below the floor",
         [](auto& d) { fs::remove_all(d); },
         "2",
         {},
         "the update server offers version 2, below the lowest version this launcher accepts, 3"},
        {"launcher-trust.txt damaged: the floor still holds",
         [](auto& d) { writeFile(d / "launcher-trust.txt", "mirask-launcher-trust 1\nepoch x\n"); },
         "2",
         {},
         "the update server offers version 2, below the lowest version this launcher accepts, 3"},
        {"launcher-trust.txt damaged: above the floor an older release is taken",
         [](auto& d) { writeFile(d / "launcher-trust.txt", ""); },
         "3",
         {},
         ""},
        {"a fresh install and the build's minimum above the floor",
         [](auto& d) { fs::remove_all(d); },
         "3",
         {"--min-version", "4"},
         "the update server offers version 3, below the lowest version this launcher accepts, 4"},
        {"a fresh install and a build of a later epoch",
         [](auto& d) { fs::remove_all(d); },
         "3",
         {"--min-epoch", "1"},
         "the update server's trust document is from epoch 0, older than epoch 1 this launcher "
         "trusts"},
        {"the installed version again, with other contents",
         [](auto&) {},
         "4 again",
         {},
         "the update server offers version 4 with contents other than the installed version 4"},
        {"the installed version again, the same text", [](auto&) {}, "4", {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::Store served;
        const fs::path store = served.dir();
        TempDir dir;
        trustIn(store, {"--allow", keyB, "--floor", "2"});
        std::map<std::string, std::pair<std::string, std::string>> releases;  // text, signature
        for (const std::string version : {"2", "3", "4"}) {
            writeTree(build, {{"mirask.exe", "MZ " + version}});
            if (version == "3") trustIn(store, {"--allow", keyB, "--floor", "3"});
            publishTo(store, version, {"--sign", arg(keys / "b.pem")});
            releases[version] = {readWholeFile(store / "manifest.txt"),
                                 readWholeFile(store / signatureName(store))};
        }
        ASSERT_EQ(syncKeyed(served, dir.path()).code, 0);
        row.local(dir.path());

        std::string manifest, signature;
        if (row.offered == "4 again") {
            // What publish --force --sign now refuses, made by hand with the key.
            writeTree(build, {{"mirask.exe", "MZ 4 again"}});
            ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "4", "--force"}).code,
                      0);
            manifest = readWholeFile(store / "manifest.txt");
            signature = signAs("b.pem", manifest, header());
        } else {
            std::tie(manifest, signature) = releases.at(row.offered);
        }
        writeFile(store / "manifest.txt", manifest);
        writeFile(store / signatureName(store), signature);
        const auto before =
            fs::exists(dir.path()) ? snapshot(dir.path()) : std::map<std::string, std::string>{};
        const Result run = syncKeyed(served, dir.path(), row.options);
        if (row.reason.empty()) {
            EXPECT_EQ(run.code, 0) << run.out;
            EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"), manifest);
            continue;
        }
        EXPECT_NE(run.code, 0);
        EXPECT_TRUE(run.out.starts_with("Checking for updates...\n" + row.reason + "\n"))
            << run.out;
        if (!before.empty()) {
            EXPECT_TRUE(snapshot(dir.path()) == before) << "the folder changed";
        }
    }

    // And the tool does not make the same version twice within an epoch.
    testing_support::Store served;
    writeTree(build, files);
    publishTo(served.dir(), "4", {"--sign", arg(keys / "a.pem")});
    writeTree(build, {{"new.txt", "new"}});
    expectRefusedUntouched(
        "signed again at the same version", build, served.dir(),
        {"--version", "4", "--force", "--sign", arg(keys / "a.pem")},
        {"refused: version 4 is not above version 4, signed in epoch 0: signed versions only grow "
         "(mirask-release trust --new-epoch starts again)"});
}

// A release of another product or channel, signed with the same keys, would install over this
// one and delete its files.
TEST_F(ReleaseSigningTest, WrongSoftwareIsRefused) {
    struct Row {
        const char* name;
        std::vector<std::string> trust;    // trust's options; empty: no trust document
        std::vector<std::string> publish;  // publish --sign's extra options
        std::vector<std::string> sync;     // sync's, beside --key A
        std::string reason;                // empty: accepted
    };
    const std::string wrong = "the update server's release is for product ";
    const std::vector<Row> rows = {
        {"another product",
         {},
         {"--product", "othergame"},
         {"--root-signs-releases"},
         wrong + "othergame, channel stable, not product mirask, channel stable"},
        {"the beta channel",
         {},
         {"--channel", "beta"},
         {"--root-signs-releases"},
         wrong + "mirask, channel beta, not product mirask, channel stable"},
        {"the beta channel, for a beta launcher",
         {},
         {"--channel", "beta"},
         {"--channel", "beta", "--root-signs-releases"},
         ""},
        {"a trust document of the beta channel",
         {"--allow", "KEY_A", "--channel", "beta"},
         {},
         {},
         "the update server's trust document is for product mirask, channel beta, not product "
         "mirask, channel stable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::Store served;
        TempDir dir;
        writeTree(build, files);
        if (!row.trust.empty()) trustIn(served.dir(), withKeys(row.trust));
        std::vector<std::string> publish = {"--sign", arg(keys / "a.pem")};
        publish.insert(publish.end(), row.publish.begin(), row.publish.end());
        publishTo(served.dir(), "4", publish);
        const Result run = syncKeyed(served, dir.path(), row.sync);
        if (row.reason.empty()) {
            EXPECT_EQ(run.code, 0) << run.out;
        } else {
            EXPECT_EQ(run.code, 3);
            EXPECT_EQ(run.out, "Checking for updates...\n" + row.reason +
                                   "\nNothing installed yet: try again later.\n");
            EXPECT_FALSE(fs::exists(dir / "mirask.exe"));
        }
    }
}

// Signatures expire after 30 days unless told otherwise, trust documents after a year; a
// server that keeps serving an old release shows players the expiry instead.
TEST_F(ReleaseSigningTest, FreezeEndsWhenSignaturesAndTrustExpire) {
    testing_support::Store served;
    const fs::path store = served.dir();
    writeTree(build, files);
    const std::uint64_t start = secondsNow();
    trustIn(store, {"--allow", keyB});
    publishTo(store, "4", {"--sign", arg(keys / "b.pem")});
    update::Signature signature;
    ASSERT_TRUE(update::parseSignature(readWholeFile(store / signatureName(store)), signature));
    EXPECT_GE(signature.expires, start + 30 * 86400);
    EXPECT_LE(signature.expires, secondsNow() + 30 * 86400);
    update::Trust trust;
    ASSERT_TRUE(update::parseTrust(readWholeFile(store / "trust.txt"), trust));
    EXPECT_GE(trust.expires, start + 365 * 86400);
    EXPECT_LE(trust.expires, secondsNow() + 365 * 86400);

    const std::string manifest = readWholeFile(store / "manifest.txt");
    release::SigningKey root;
    std::string reason, error, expiredTrust;
    ASSERT_TRUE(release::parsePrivateKeyPem(readWholeFile(keys / "a.pem"), root, reason));
    update::Trust old = trust;
    old.expires = secondsNow() - 1;
    ASSERT_TRUE(release::signTrust(old, {root}, expiredTrust, error)) << error;
    struct Row {
        const char* name;
        std::string trust, signature, reason;
    };
    const std::vector<Row> rows = {
        {"an expired signature", readWholeFile(store / "trust.txt"),
         signAs("b.pem", manifest, header(0, secondsNow() - 1)),
         "the update server's manifest has expired"},
        {"an expired trust document", expiredTrust, readWholeFile(store / signatureName(store)),
         "the update server's trust document has expired"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        writeFile(store / "trust.txt", row.trust);
        writeFile(store / signatureName(store), row.signature);
        const Result run = syncKeyed(served, dir.path());
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.out, "Checking for updates...\n" + row.reason +
                               "\nNothing installed yet: try again later.\n");
    }

    // verify warns ahead of both expiries.
    trustIn(store, {"--allow", keyB, "--expires", "20"});
    ASSERT_EQ(tool({"sign", arg(store), arg(keys / "b.pem"), "--expires", "3"}).code, 0);
    const Result verify = tool({"verify", arg(store), "--key", keyA});
    EXPECT_EQ(verify.code, 0) << verify.out;
    EXPECT_NE(verify.out.find("\nwarning: trust.txt expires in 20 days (mirask-release trust "
                              "renews it)\n"),
              std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find("\nwarning: " + signatureName(store) +
                              " expires in 3 days (mirask-release sign renews it)\n"),
              std::string::npos)
        << verify.out;
}

// One release key is not enough when the trust document asks for two, and a key the document no
// longer names signs nothing, with or without a new epoch.
TEST_F(ReleaseSigningTest, ReleaseKeysCountOnlyUpToTheirThresholdAndWhileNamed) {
    struct Row {
        const char* name;
        std::vector<std::string> trust;  // trust's options
        std::vector<std::string> signers;
        std::string reason;  // empty: accepted
    };
    const std::string notSignedText = notSigned;
    const std::vector<Row> rows = {
        {"2 of 2",
         {"--allow", "KEY_B", "--allow", "KEY_C", "--threshold", "2"},
         {"b.pem", "c.pem"},
         ""},
        {"1 of 2",
         {"--allow", "KEY_B", "--allow", "KEY_C", "--threshold", "2"},
         {"b.pem"},
         notSignedText},
        {"a key the document dropped", {"--allow", "KEY_C"}, {"b.pem"}, notSignedText},
        {"a root key instead of a release key", {"--allow", "KEY_C"}, {"a.pem"}, notSignedText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::Store served;
        TempDir dir;
        writeTree(build, files);
        trustIn(served.dir(), withKeys(row.trust));
        ASSERT_EQ(tool({"publish", arg(build), arg(served.dir()), "--version", "4"}).code, 0);
        // Signed by hand: publish --sign refuses what the document would not take.
        std::string text;
        std::vector<release::SigningKey> signing;
        for (const auto& file : row.signers) {
            release::SigningKey key;
            std::string reason;
            ASSERT_TRUE(release::parsePrivateKeyPem(readWholeFile(keys / file), key, reason));
            signing.push_back(key);
        }
        std::string error;
        ASSERT_TRUE(release::signManifestText(readWholeFile(served.dir() / "manifest.txt"),
                                              header(), signing, text, error));
        writeFile(served.dir() / signatureName(served.dir()), text);
        const Result run = syncKeyed(served, dir.path());
        if (row.reason.empty()) {
            EXPECT_EQ(run.code, 0) << run.out;
        } else {
            EXPECT_EQ(run.code, 3);
            EXPECT_EQ(run.out, "Checking for updates...\n" + row.reason +
                                   "\nNothing installed yet: try again later.\n");
        }
    }

    // publish --sign holds the publisher to the same rules before anything is written.
    testing_support::Store served;
    writeTree(build, files);
    trustIn(served.dir(), {"--allow", keyB, "--allow", keyC, "--threshold", "2"});
    publishTo(served.dir(), "4", {"--sign", arg(keys / "b.pem"), "--sign", arg(keys / "c.pem")});
    writeTree(build, {{"new.txt", "new"}});
    const std::string where = arg(served.dir() / "trust.txt");
    expectRefusedUntouched(
        "too few keys", build, served.dir(), {"--version", "5", "--sign", arg(keys / "b.pem")},
        {"refused: " + where + " asks for 2 release keys to sign, and 1 were given"});
    expectRefusedUntouched(
        "a key not named", build, served.dir(),
        {"--version", "5", "--sign", arg(keys / "b.pem"), "--sign", arg(keys / "a.pem")},
        {"refused: " + arg(keys / "a.pem") + " is not a release key of " + where + ": " + keyA});
}

// sign renews the signature of a whole store only, one that a trusted key signed.
TEST_F(ReleaseSigningTest, SignRenewsOnlyAWholeStoreSignedByATrustedKey) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& store)> change;
        std::vector<std::string> extra;  // sign's options after the key file (b.pem)
        std::string error;               // empty: signed
    };
    const std::vector<Row> rows = {
        {"renewed by the key that signed", [](auto&) {}, {}, ""},
        {"a manifest.txt that is not its release's",
         [](const fs::path& s) {
             writeFile(s / "manifest.txt", readWholeFile(s / "manifest.txt") + "\n");
         },
         {},
         "differs from releases/4.txt: only a whole store is signed again"},
        {"signed before by a key nobody named",
         [](auto&) {},
         {"SIGNED BY C"},
         "is not a genuine signature by a trusted key"},
        {"signed before by a key named with --key",
         [](auto&) {},
         {"SIGNED BY C", "--key", "KEY_C"},
         ""},
        {"no signature yet",
         [](const fs::path& s) { fs::remove_all(s / "signatures"); },
         {},
         "(publish --sign signs a new release)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir root;
        const fs::path store = root / "store";
        writeTree(build, files);
        std::vector<std::string> extra;
        std::string firstKey = "b.pem";
        for (const auto& option : withKeys(row.extra)) {
            if (option == "SIGNED BY C") {
                firstKey = "c.pem";
            } else {
                extra.push_back(option);
            }
        }
        publishTo(store, "4", {"--sign", arg(keys / firstKey)});
        row.change(store);
        const auto before = snapshot(store);
        std::vector<std::string> arguments = {"sign", arg(store), arg(keys / "b.pem")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const Result run = tool(arguments);
        if (row.error.empty()) {
            EXPECT_EQ(run.code, 0) << run.err;
            const std::string before = firstKey == "b.pem" ? keyB : keyC;
            EXPECT_NE(run.out.find("; it replaces the signature by key " + before + ", expires "),
                      std::string::npos)
                << run.out;
            EXPECT_EQ(tool({"verify", arg(store), "--key", keyB}).code, 0);
            continue;
        }
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.ends_with("; nothing signed\n")) << run.err;
        EXPECT_TRUE(snapshot(store) == before) << "the store changed";
    }
}

// A server that sends manifest.txt, trust.txt or the signature at 2 bytes a second: every
// transfer keeps moving, so no per-transfer time-out fires, and only the check's one deadline
// ends it; then the installed game starts.
TEST_F(ReleaseSigningTest, SlowRetrievalEndsAtTheCheckDeadline) {
    testing_support::Store served;
    writeTree(build, files);
    trustIn(served.dir(), {"--allow", keyB});
    publishTo(served.dir(), "4", {"--sign", arg(keys / "b.pem")});
    TempDir dir;
    ASSERT_EQ(syncKeyed(served, dir.path()).code, 0);
    writeTree(build, {{"data/level.pak", "level two"}});
    publishTo(served.dir(), "5", {"--sign", arg(keys / "b.pem")});
    const auto before = snapshot(dir.path());
    const std::string www = "/www/";
    for (const std::string prefix : {"manifest.txt", "trust.txt", "signatures%2F"}) {
        SCOPED_TRACE(prefix);
        std::string url = served.baseUrl();
        url.replace(url.find(www), www.size(), "/www-drip/2/" + prefix + "/");
        const auto start = std::chrono::steady_clock::now();
        const Result run = tool({"sync", url, arg(dir.path()), "--key", keyA, "--deadline", "3"});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.out, refusedWith("the update check took longer than 3 s"));
        // A bound that only a check without its deadline misses: each text takes minutes.
        EXPECT_LT(took, std::chrono::seconds(13));
        EXPECT_TRUE(snapshot(dir.path()) == before) << "the folder changed";
    }
}

// trust refuses what no launcher could use, and then leaves trust.txt as it was.
TEST_F(ReleaseSigningTest, TrustRefusesWhatLaunchersCouldNotUse) {
    const fs::path store = root / "store";
    fs::create_directories(store);
    trustIn(store, {"--allow", keyB});
    const std::string before = readWholeFile(store / "trust.txt");
    writeFile(keys / "not a key.pem", "not a key\n");
    fs::permissions(keys / "not a key.pem", fs::perms::owner_read | fs::perms::owner_write);
    const std::string a = arg(keys / "a.pem");
    struct Row {
        std::vector<std::string> arguments;  // after "trust STORE"
        int code;
        std::string text;  // on standard error
    };
    const std::vector<Row> rows = {
        {{"--allow", keyB}, 2, "--root KEY_FILE is required"},
        {{"--root", a}, 2, "--allow PUBLIC is required"},
        {{"--root", a, "--allow", "abc"}, 2, "--allow takes a public key of 128 hexadecimal"},
        {{"--root", a, "--allow", keyB, "--allow", keyB}, 2, "--allow names a key twice"},
        {{"--root", a, "--allow", keyB, "--threshold", "2"},
         2,
         "--threshold takes a number from 1 to the number of --allow keys"},
        {{"--root", a, "--allow", keyB, "--expires", "0"},
         2,
         "--expires takes a whole number of days from 1 to 3650"},
        {{"--root", a, "--allow", keyB, "--product", "Mirask"},
         2,
         "--product takes a name of 1 to 40 of a-z"},
        {{"--root", arg(keys / "not a key.pem"), "--allow", keyB}, 1, "; trust.txt unchanged"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::vector<std::string> arguments = {"trust", arg(store)};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const Result run = tool(arguments);
        EXPECT_EQ(run.code, row.code) << run.err;
        EXPECT_NE(run.err.find(row.text), std::string::npos) << run.err;
        EXPECT_EQ(readWholeFile(store / "trust.txt"), before);
    }
    const Result notFolder =
        tool({"trust", arg(store / "trust.txt"), "--root", a, "--allow", keyB});
    EXPECT_EQ(notFolder.code, 1);
    EXPECT_EQ(notFolder.err, arg(store / "trust.txt") + " is not a folder; trust.txt unchanged\n");
}

// Launchers judge the current release by the new trust.txt at once: trust says when its
// signature no longer counts there, and only then.
TEST_F(ReleaseSigningTest, TrustSaysWhenTheCurrentReleaseNeedsANewSignature) {
    const fs::path store = root / "store";
    fs::create_directories(store);
    writeTree(build, files);
    trustIn(store, {"--allow", keyB});
    publishTo(store, "1", {"--sign", arg(keys / "b.pem")});
    const std::string a = arg(keys / "a.pem");

    const Result kept = tool({"trust", arg(store), "--root", a, "--allow", keyB});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.out.find("note:"), std::string::npos) << kept.out;
    const Result rotated = tool({"trust", arg(store), "--root", a, "--allow", keyC});
    EXPECT_EQ(rotated.code, 0) << rotated.err;
    EXPECT_TRUE(rotated.out.ends_with(
        "\nnote: launchers reading this trust.txt refuse the current manifest.txt until it is "
        "signed for it: mirask-release sign " +
        arg(store) + " KEY_FILE..., or publish the next release with --sign\n"))
        << rotated.out;
}

}  // namespace
