// Signing keys on Linux: the private key file's mode, keys that OpenSSL's own tools make or
// read, so a publisher can use either, encrypted keys and the passphrase prompt on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>

#include "release/signing.h"
#include "release/test_support.h"
#include "tests/support.h"
#include "update/signature.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::TempDir;

// The result is the raw status from std::system, so callers only compare it with 0. For a pipeline
// it is the status of the last command.
int shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// The public key as 128 hexadecimal digits, read by OpenSSL from a private key file; `passin`
// is how OpenSSL gets the passphrase of an encrypted one ("env:NAME", "pass:TEXT").
std::string opensslPublicKey(const fs::path& key, const fs::path& work,
                             const std::string& passin = "") {
    const fs::path der = work / "public.der";
    const std::string from = passin.empty() ? "" : " -passin '" + passin + "'";
    if (shell("openssl pkey -in '" + key.string() + "'" + from + " -pubout -outform DER -out '" +
              der.string() + "'") != 0) {
        // The error text can never equal a key of 128 digits, so a caller's comparison fails and
        // prints the reason.
        return "openssl cannot read " + key.string();
    }
    const std::string bytes = readWholeFile(der);
    // The DER form is 26 bytes of header, the byte 0x04 and 64 bytes of X and Y, 91 in all.
    // Skipping 27 leaves the 64 bytes that become 128 digits.
    return bytes.size() == 91 ? update::hexFromBytes(bytes.substr(27)) : "not a P-256 key";
}

TEST(ReleaseSigningPosixTest, KeygenWritesAKeyOnlyItsOwnerReadsAndOpensslReads) {
    TempDir root;
    // Mask 0 takes no permission away, so a key file made with default permissions would be open
    // to others. The mask belongs to the whole process, so it is put back right after keygen,
    // before the checks can leave the test.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        const fs::path key = root / ("key-" + std::to_string(mask) + ".pem");
        const mode_t old = umask(mask);
        const Result run = tool({"keygen", arg(key)});
        umask(old);
        ASSERT_EQ(run.code, 0) << run.err;
        struct stat info;
        ASSERT_EQ(stat(key.c_str(), &info), 0);
        // 07777 drops the file type and keeps the permission bits together with the set-id and
        // sticky bits, which must be off too.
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
    // The first three forms hold the same kind of key in different wrappings and must all work.
    // The others are valid PEM files from OpenSSL, so the refusal has to come from what is in
    // them.
    const std::vector<Case> cases = {
        {"PKCS#8 from genpkey",
         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out KEY", ""},
        {"SEC1 with its parameters first", "openssl ecparam -name prime256v1 -genkey -out KEY", ""},
        {"SEC1 without parameters", "openssl ecparam -name prime256v1 -genkey -noout -out KEY", ""},
        {"P-384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out KEY",
         "is a key on another curve than P-256"},
        {"Ed25519", "openssl genpkey -algorithm ed25519 -out KEY", "is not an elliptic-curve key"},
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
        // Replaces the first "KEY" with the quoted path. Each command has to contain the word, as
        // replace throws when find gives npos.
        command.replace(command.find("KEY"), 3, "'" + key.string() + "'");
        ASSERT_EQ(shell(command), 0) << command;
        // openssl pkey -pubout writes mode 0644: refused for that before its text is read.
        chmod(key.c_str(), 0600);
        const fs::path build = root / "build";
        // A store of its own for each case, so that publishing version 1 always meets a new store.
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
        // The key to verify with is derived by OpenSSL from the file, independently of the code
        // under test. A key misread when signing would therefore fail here.
        const Result verified =
            tool({"verify", arg(store), "--key", opensslPublicKey(key, root.path())});
        EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    }
}

// Starts with a space because it follows the key file's name in the message. Two cases below
// expect it.
const char* const otherScheme =
    " is encrypted in a way mirask-release does not read: it reads PKCS#8 with PBES2, PBKDF2 "
    "(HMAC-SHA256 or HMAC-SHA1) and AES-128, AES-192 or AES-256 in CBC mode, as openssl pkcs8 "
    "-topk8 -v2 aes-256-cbc writes";

// MIRASK_KEY_PASSPHRASE for this process and the programs it starts (none for nullptr), while
// the object lives.
class PassphraseVariable {
  public:
    explicit PassphraseVariable(const char* value) {
        if (value) {
            setenv("MIRASK_KEY_PASSPHRASE", value, 1);
        } else {
            unsetenv("MIRASK_KEY_PASSPHRASE");
        }
    }
    // Removes the variable instead of restoring an earlier value. When two of these objects are
    // nested, the end of the inner one also leaves the outer one's value unset.
    ~PassphraseVariable() { unsetenv("MIRASK_KEY_PASSPHRASE"); }
    // A copy would unset the variable at its own end while the first object still lives.
    PassphraseVariable(const PassphraseVariable&) = delete;
    PassphraseVariable& operator=(const PassphraseVariable&) = delete;
};

// `command` (a shell command writing KEY) run for `key`, which it leaves readable by its owner
// only.
void makeKey(const std::string& command, const fs::path& key) {
    std::string line = command;
    line.replace(line.find("KEY"), 3, "'" + key.string() + "'");
    // This leaves only makeKey when it fails. The calling test goes on, and its later checks fail
    // for want of a key.
    ASSERT_EQ(shell(line), 0) << line;
    chmod(key.c_str(), 0600);
}

// The built program publishes a one-file build into the new store `store`, signed with `key`.
struct SignedPublish {
    Result run;
    bool untouched = false;  // the store was not even made
};
SignedPublish publishSigned(const fs::path& root, const fs::path& store, const fs::path& key) {
    const fs::path build = root / "build";
    writeTree(build, {{"a.txt", "a"}});
    // Taken before the run and compared after it. The callers pass a store that does not exist
    // yet, so a refused publish must leave nothing there.
    const auto before = snapshot(store);
    SignedPublish result;
    result.run = program({"publish", arg(build), arg(store), "--version", "1", "--sign", arg(key)});
    result.untouched = snapshot(store) == before;
    return result;
}

// Compares whole lines, so words added before or after the expected message make the check fail.
bool hasLine(const std::string& text, const std::string& line) {
    const auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

TEST(ReleaseSigningPosixTest, EncryptedKeysMadeByOpenssl) {
    TempDir root;
    const std::string genpkey = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256";
    struct Case {
        const char* name;
        std::string make;        // shell command writing KEY, encrypted with "right one"
        const char* passphrase;  // nullptr: MIRASK_KEY_PASSPHRASE not set
        std::string problem;     // after the key file's name; empty: published
    };
    // Every file is encrypted with "right one", so the rows differ in the encryption scheme and in
    // the passphrase offered. The two old schemes are given the right passphrase, which shows that
    // the refusal is about the scheme.
    const std::vector<Case> cases = {
        {"aes-256-cbc with HMAC-SHA256, as genpkey -aes256 writes",
         genpkey + " -aes256 -pass 'pass:right one' -out KEY", "right one", ""},
        {"aes-128-cbc with HMAC-SHA1",
         genpkey + " | openssl pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA1 -passout "
                   "'pass:right one' -out KEY",
         "right one", ""},
        {"a wrong passphrase", genpkey + " -aes256 -pass 'pass:right one' -out KEY", "wrong one",
         ": wrong passphrase"},
        {"no passphrase and no terminal", genpkey + " -aes256 -pass 'pass:right one' -out KEY",
         nullptr, " is encrypted: set MIRASK_KEY_PASSPHRASE or run on a terminal"},
        {"PKCS#5 v1.5 with 3DES",
         genpkey + " | openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -passout 'pass:right one' -out KEY",
         "right one", otherScheme},
        {"SEC1 with OpenSSL's older encryption headers",
         "openssl ecparam -name prime256v1 -genkey -noout | openssl ec -aes256 -passout "
         "'pass:right one' -out KEY",
         "right one", otherScheme},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path key = root / ("key" + std::to_string(++serial) + ".pem");
        makeKey(c.make, key);
        // Lives to the end of the iteration and so covers the publish. OpenSSL gets its passphrase
        // by argument below and does not depend on this variable.
        PassphraseVariable variable(c.passphrase);
        const fs::path store = root / ("store" + std::to_string(serial));
        const SignedPublish published = publishSigned(root.path(), store, key);
        if (!c.problem.empty()) {
            EXPECT_EQ(published.run.code, 1) << published.run.err;
            EXPECT_TRUE(hasLine(published.run.err, "refused: " + arg(key) + c.problem))
                << published.run.err;
            EXPECT_TRUE(published.untouched);
            continue;
        }
        ASSERT_EQ(published.run.code, 0) << published.run.err;
        const std::string publicKey = opensslPublicKey(key, root.path(), "pass:right one");
        // The comma closes the search text, so the key has to be printed in full and followed
        // directly by it.
        EXPECT_NE(published.run.out.find("signed with key " + publicKey + ","), std::string::npos)
            << published.run.out;
        const Result verified = tool({"verify", arg(store), "--key", publicKey});
        EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    }
}

TEST(ReleaseSigningPosixTest, KeyFilesOthersMayReadOrChangeAreRefused) {
    TempDir root;
    const fs::path key = root / "key.pem";
    ASSERT_EQ(tool({"keygen", arg(key)}).code, 0);
    struct Case {
        mode_t mode;
        std::string problem;  // empty: published
    };
    // 0640 opens the file to the group alone and 0604 to everyone else alone, so both sets of bits
    // have to be looked at. 0620 is about writing, with its own wording. 0400 passes: the owner
    // need not be able to write the key.
    const std::vector<Case> cases = {
        {0644, " may be read by other users (mode 0644): chmod 600 "},
        {0640, " may be read by other users (mode 0640): chmod 600 "},
        {0604, " may be read by other users (mode 0604): chmod 600 "},
        {0620, " may be changed by other users (mode 0620): chmod 600 "},
        {0600, ""},
        {0400, ""},
    };
    for (const auto& c : cases) {
        // The mode is shown in decimal here and in the store's name, so 0644 appears as 420.
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(key.c_str(), c.mode), 0);
        const fs::path store = root / ("store" + std::to_string(c.mode));
        const SignedPublish published = publishSigned(root.path(), store, key);
        if (c.problem.empty()) {
            EXPECT_EQ(published.run.code, 0) << published.run.err;
            continue;
        }
        EXPECT_EQ(published.run.code, 1);
        // The message ends with the key's path a second time, which completes the chmod command
        // for the user to copy.
        EXPECT_TRUE(hasLine(published.run.err, "refused: " + arg(key) + c.problem + arg(key)))
            << published.run.err;
        EXPECT_TRUE(published.untouched);
    }
}

TEST(ReleaseSigningPosixTest, KeygenEncryptsAKeyOpensslReads) {
    TempDir root;
    const fs::path key = root / "key.pem";
    // Serves both sides: keygen encrypts with it, and OpenSSL reads the same variable through
    // "env:".
    PassphraseVariable variable("a passphrase of mine");
    const Result run = tool({"keygen", arg(key), "--encrypt"});
    ASSERT_EQ(run.code, 0) << run.err;
    struct stat info;
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(run.out, opensslPublicKey(key, root.path(), "env:MIRASK_KEY_PASSPHRASE") + "\n");
    // OpenSSL ignores a passphrase given for a key that is not encrypted, so the check above would
    // also pass on a plain file. Refusing another passphrase shows that the file really is
    // encrypted.
    EXPECT_NE(shell("openssl pkey -in '" + key.string() + "' -passin 'pass:another' -noout"), 0)
        << "OpenSSL read the key without its passphrase";
}

// What a run of the built program on a terminal of its own showed and left.
struct TerminalRun {
    // Stays -1 when no terminal could be opened or the fork failed, a value that no case expects.
    int code = -1;  // the exit code, or 128 + the signal that ended it
    std::string output;
    bool echoAfter = false;  // the terminal shows what is typed again
};

// Runs the built program with a new terminal as its standard input, output and error, its
// controlling terminal. Each answer is typed once its prompt has appeared.
TerminalRun onTerminal(const std::vector<std::string>& arguments,
                       const std::vector<std::pair<std::string, std::string>>& answers) {
    TerminalRun result;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    std::vector<std::string> all = {MIRASK_RELEASE_EXE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in all, which must not change from here on. The array is
    // built before the fork, so the child has nothing left to allocate.
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Only a session leader without a terminal can take one as its controlling terminal, so
        // setsid comes first. With that in place, a typed Ctrl-C reaches the child as SIGINT.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        close(slave);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output that
        // the child copied from the test process.
        _exit(127);
    }
    // Waits up to the given time for output and appends one piece of it. False means that nothing
    // came or that the read failed.
    auto readSome = [&](int milliseconds) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, milliseconds) <= 0) return false;
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof(buffer));
        if (got <= 0) return false;
        result.output.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    // next is the answer to type next, and from is the place in the output just after the last
    // prompt answered. Searching from there keeps one prompt from being answered twice.
    std::size_t next = 0, from = 0;
    int status = 0;
    bool exited = false;
    // A program that waits for input no case supplies would otherwise hang the test. After 60
    // seconds the loop gives up and the child is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child > 0 && !exited && std::chrono::steady_clock::now() < deadline) {
        // The short wait also sets the pace of the loop, which must keep looking for the child's
        // exit while the terminal is quiet.
        readSome(50);
        if (next < answers.size()) {
            const std::size_t at = result.output.find(answers[next].first, from);
            if (at != std::string::npos) {
                const std::string& typed = answers[next].second;
                if (write(master, typed.data(), typed.size()) !=
                    static_cast<ssize_t>(typed.size())) {
                    // Leaves the child running, so it is killed below and the code becomes 128 + 9
                    // = 137.
                    break;
                }
                from = at + answers[next].first.size();
                ++next;
            }
        }
        // With WNOHANG, waitpid gives 0 while the child runs and its id once it has ended, which
        // also collects it.
        exited = waitpid(child, &status, WNOHANG) == child;
    }
    if (child > 0 && !exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // The child may have written its last lines just before it ended. They are still waiting in
    // the terminal and are read here without delay.
    while (readSome(0)) {
    }
    termios after;
    // The parent has kept its own handle on the slave side, so the terminal and its settings
    // outlive the child and can still be examined. They have to be read before the two handles are
    // closed.
    result.echoAfter = tcgetattr(slave, &after) == 0 && (after.c_lflag & ECHO);
    close(master);
    close(slave);
    // An exit by SIGINT, signal 2, gives 130.
    if (child > 0) result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST(ReleaseSigningPosixTest, ThePassphrasePromptShowsNothingTypedAndRestoresTheTerminal) {
    TempDir root;
    const fs::path key = root / "key.pem";
    makeKey(
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass "
        "'pass:open sesame' -out KEY",
        key);
    // With the variable unset, the program has to ask on the terminal.
    PassphraseVariable none(nullptr);
    const std::string prompt = "Passphrase for " + arg(key) + ": ";
    const std::string again = "The same passphrase again: ";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // {} for publish --sign KEY into a new store
        std::vector<std::pair<std::string, std::string>> answers;
        int code;
        std::string shown;  // a part of the output
    };
    // The answers end in "\n" because the terminal hands over a line at a time. "\x03" needs none:
    // the terminal turns it into a signal at once.
    const std::vector<Case> cases = {
        {"the right passphrase", {}, {{prompt, "open sesame\n"}}, 0, "signed with key "},
        {"a wrong passphrase", {}, {{prompt, "guessed it\n"}}, 1, arg(key) + ": wrong passphrase"},
        // Ctrl-C ends the program while the terminal does not echo.
        {"Ctrl-C at the prompt", {}, {{prompt, "\x03"}}, 128 + SIGINT, prompt},
        {"keygen --encrypt, the same twice",
         {"keygen", arg(root / "new.pem"), "--encrypt"},
         {{"Passphrase for " + arg(root / "new.pem") + ": ", "new secret\n"},
          {again, "new secret\n"}},
         0,
         again},
        {"keygen --encrypt, two different ones",
         {"keygen", arg(root / "other.pem"), "--encrypt"},
         {{"Passphrase for " + arg(root / "other.pem") + ": ", "new secret\n"},
          {again, "old secret\n"}},
         1,
         "the two passphrases differ"},
    };
    const fs::path build = root / "build";
    writeTree(build, {{"a.txt", "a"}});
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        if (arguments.empty()) {
            // serial moves on only for the publish cases, and each of them gets a new store.
            arguments = {"publish",   arg(build), arg(root / ("store" + std::to_string(++serial))),
                         "--version", "1",        "--sign",
                         arg(key)};
        }
        const TerminalRun run = onTerminal(arguments, c.answers);
        EXPECT_EQ(run.code, c.code) << run.output;
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
        for (const auto& [asked, typed] : c.answers) {
            // The typed line is searched for without its line break. "\x03" is a single character
            // with no text to look for, so it is passed over.
            if (typed.size() > 1) {
                EXPECT_EQ(run.output.find(typed.substr(0, typed.size() - 1)), std::string::npos)
                    << "the terminal showed what was typed:\n"
                    << run.output;
            }
        }
        EXPECT_TRUE(run.echoAfter) << "the terminal was left without echo";
    }
    // The key typed twice is the key written.
    PassphraseVariable typed("new secret");
    const Result published = tool({"publish", arg(build), arg(root / "store-new"), "--version", "1",
                                   "--sign", arg(root / "new.pem")});
    EXPECT_EQ(published.code, 0) << published.err;
}

// While it lives, programs started from this process run with their clock moved by faketime:
// FAKETIME's "+31d" or "@2001-09-10 00:00:00".
class FakeClock {
  public:
    // The test checks that this file exists before using it. The loader merely warns about a
    // missing preload and runs the program with the real clock, which would make the test
    // misleading.
    static constexpr const char* library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

    explicit FakeClock(const char* faketime) {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        // Copied before the setenv calls, because the text that getenv points to may be replaced
        // by them.
        if (sanitizer) sanitizerOptions = sanitizer;
        // The loader reads this when a program starts, so the test process itself keeps its own
        // clock.
        setenv("LD_PRELOAD", library, 1);
        setenv("FAKETIME", faketime, 1);
        // Leaves the monotonic clock alone, so that waits and timeouts in the program still run at
        // their true length.
        setenv("DONT_FAKE_MONOTONIC", "1", 1);
        // The sanitizers' runtime must otherwise be the first library loaded.
        setenv("ASAN_OPTIONS",
               (sanitizerOptions + (sanitizer ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        // Tells a variable that was set but empty from one that was not set, so the destructor can
        // put back exactly what was there.
        restoreSanitizer = sanitizer != nullptr;
    }
    ~FakeClock() {
        unsetenv("LD_PRELOAD");
        unsetenv("FAKETIME");
        unsetenv("DONT_FAKE_MONOTONIC");
        if (restoreSanitizer) {
            setenv("ASAN_OPTIONS", sanitizerOptions.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

  private:
    std::string sanitizerOptions;
    bool restoreSanitizer = false;
};

// The built program with its clock moved, as a player's may be: ahead, the refusal names the
// clocks; set back, the build time counts, so an expired release stays refused.
TEST(ReleaseSigningPosixTest, AClockMovedByFaketime) {
    ASSERT_TRUE(fs::exists(FakeClock::library))
        << "faketime is not installed (scripts/deps.sh installs it)";
    TempDir root;
    const fs::path build = root / "build";
    // A separate store with an address to sync from; root holds the build and the keys.
    testing_support::Store served;
    writeTree(build, {{"mirask.exe", "MZ game"}});
    std::string publicKey[2];
    for (int k = 0; k < 2; ++k) {
        const Result made = tool({"keygen", arg(root / ("key" + std::to_string(k) + ".pem"))});
        ASSERT_EQ(made.code, 0) << made.err;
        // keygen prints 128 digits and a line break, which is cut off here.
        publicKey[k] = made.out.substr(0, 128);
    }
    // key0 is the root that players trust, and it allows key1. Below, publish signs with key1
    // while sync is given only key0, so the trust has to pass from one to the other.
    ASSERT_EQ(tool({"trust", arg(served.dir()), "--root", arg(root / "key0.pem"), "--allow",
                    publicKey[1]})
                  .code,
              0);
    // The clock readings change from run to run, so only their shape can be checked.
    const std::string date =
        "20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC";
    struct Row {
        const char* name;
        const char* syncedAt;     // FAKETIME of sync
        const char* publishedAt;  // FAKETIME of publish --sign; null: the real clock
        std::string reason;       // a regular expression
    };
    // In the first row the release is made at the real time and read 31 days later. In the second
    // the player's clock stands one day after the release was made, so judged by that clock alone
    // it would look a day old.
    const std::vector<Row> rows = {
        {"31 days ahead", "+31d", nullptr,
         "the update server's release looks expired because this computer's clock reads " + date +
             "; the server's reads " + date + ": check the clock"},
        {"set back to when an expired release was new", "@2001-09-10 00:00:00",
         "@2001-09-09 00:00:00", "the update server's manifest has expired"},
    };
    int version = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> publish = {"publish",
                                            arg(build),
                                            arg(served.dir()),
                                            "--version",
                                            std::to_string(++version),
                                            "--sign",
                                            arg(root / "key1.pem")};
        Result published;
        {
            // Empty when the row gives no time, so publish then runs by the real clock. The braces
            // end the faked clock before sync sets up its own; otherwise one object would undo the
            // variables of the other.
            std::optional<FakeClock> clock;
            if (row.publishedAt) clock.emplace(row.publishedAt);
            published = program(publish);
        }
        ASSERT_EQ(published.code, 0) << published.err;
        TempDir dir;
        Result run;
        {
            FakeClock clock(row.syncedAt);
            run = program({"sync", served.baseUrl(), arg(dir.path()), "--key", publicKey[0]});
        }
        EXPECT_EQ(run.code, 3) << run.out << run.err;
        const std::vector<std::string> said = lines(run.out);
        // Must be fatal, as the second of the three lines is examined next.
        ASSERT_EQ(said.size(), 3u) << run.out;
        // regex_match has to cover the whole line, so further text around the reason would fail.
        EXPECT_TRUE(std::regex_match(said[1], std::regex(row.reason))) << said[1];
        // The release was refused before the game's file was put in place.
        EXPECT_FALSE(fs::exists(dir / "mirask.exe"));
    }
}

}  // namespace
