/*
 * Signs a store's current manifest again, which gives it a new expiry without a new release. Under
 * the store's lock the command checks that the manifest is valid, equals the release file of its
 * version and has a genuine signature by a trusted key; only then is that signature replaced. The
 * ReleaseSigner has to be taken through configure, load, prepare, keepProduct where it applies,
 * and sign, in this order. Wrong options end in a usage error, and later problems go through
 * `refuse`.
 */
#include <filesystem>
#include <string>

#include "launcher/file_ops.h"
#include "release/arguments.h"
#include "release/lint.h"
#include "release/signing.h"
#include "release/store.h"
#include "release/tool.h"

namespace release {
namespace {

namespace fs = std::filesystem;

const CommandInfo info{
    "sign",
    "STORE_DIR KEY_FILE... [--expires DAYS|never] [--key PUBLIC]...",
    "Signs the store's current manifest.txt again, for instance to renew its expiry without a\n"
    "new release.",
    "Only a whole store is signed again: its manifest.txt must equal releases/N.txt of its\n"
    "version, and its current signature must be genuine (expired or not) by a trusted key: a\n"
    "release key of STORE_DIR/trust.txt, a KEY_FILE's own, or one given with --key. The new\n"
    "signature, one per KEY_FILE, carries the epoch of trust.txt and the product and channel of\n"
    "the current signature unless given. It goes to STORE_DIR/signatures/<sha256 of\n"
    "manifest.txt>, replacing the current one, which is named; upload it before a manifest.txt\n"
    "that needs it. An older signature someone kept stays valid until it expires: keep expiries\n"
    "short. The store is locked against a publish or prune meanwhile. An encrypted key file's\n"
    "passphrase comes from MIRASK_KEY_PASSPHRASE, or is asked on a terminal.\n"
    "\n"
    "options:\n"
    "  --expires DAYS  launchers refuse the release DAYS days from now (1 to 36500; default\n"
    "                  30) unless it is signed again; never: no expiry\n"
    "  --key PUBLIC    a public key whose current signature is trusted too (repeatable)\n"
    "  --product NAME  the product launchers must be built for\n"
    "  --channel NAME  the channel launchers must be built for\n"
    "\n"
    "exit: 0 signed, 1 refused or failed (nothing written), 2 usage\n",
    {},
    {"--expires", "--key", "--product", "--channel"},
    2,
    17};

}  // namespace

int signCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    const std::string storeText = line.operands[0];
    const fs::path store = pathFromUtf8(storeText);
    ReleaseSigner signer;
    std::string problem;
    ReleaseKeys trusted;
    // The first operand is the store, the rest are key files. parsePublicKeys empties `trusted`
    // before filling it, so it has to run before the keys of the signer and of trust.txt are added
    // below.
    if (!signer.configure({line.operands.begin() + 1, line.operands.end()}, line, problem) ||
        (line.all.contains("--key") && !parsePublicKeys(line.all["--key"], trusted, problem))) {
        return usageError(info, problem, console);
    }
    // Returns the exit code, so that a failed check can print its reason and leave in one
    // statement.
    auto refuse = [&](const std::string& text) {
        console.err << text << "; nothing signed\n";
        return exitFailed;
    };
    if (fileStatus(store).kind != Kind::folder) return refuse(storeText + " is not a folder");
    // The keys are loaded before the lock is taken, so a wait for a passphrase does not keep a
    // publish or prune out of the store.
    if (!signer.load(problem)) return refuse(problem);
    StoreLock lock;
    // The lock comes before the first read: a publish between the checks and the signing could
    // otherwise swap the manifest that was checked.
    if (!lock.acquire(store, problem)) return refuse(problem);
    const fs::path manifestPath = store / manifestName;
    std::string text;
    // The checks, the digests and the new signature all use this one string; the manifest is not
    // read a second time.
    if (!readText(manifestPath, update::manifestLimit, text, problem)) return refuse(problem);
    const LintResult lint = lintText(text);
    if (!lint.valid) {
        return refuse(utf8(manifestPath) +
                      " is not a valid manifest (mirask-release lint names the line)");
    }
    const std::string releaseName = update::store::releaseName(lint.manifest.version);
    std::string releaseText;
    // A release file that cannot be read gets the same answer as one that differs, so `problem` is
    // not shown here.
    if (!readText(store / pathFromUtf8(releaseName), update::manifestLimit, releaseText, problem) ||
        releaseText != text) {
        return refuse(utf8(manifestPath) + " differs from " + releaseName +
                      ": only a whole store is signed again");
    }

    // The current signature must be genuine under a key the publisher trusts.
    std::optional<update::Trust> trust;
    // A store without trust.txt passes and leaves `trust` empty; one that cannot be read or parsed
    // is refused.
    if (!readStoreTrust(store, trust, problem)) return refuse(problem);
    // Gives keys only after load() has filled them.
    for (const auto& key : signer.publicKeys()) trusted.push_back(key);
    if (trust) trusted.insert(trusted.end(), trust->releaseKeys.begin(), trust->releaseKeys.end());
    // The name depends on the manifest alone. sign() derives the same one from the same text,
    // which is why the new signature lands on the old one.
    const std::string name = std::string(signaturesFolder) + "/" + sha256Of(text);
    std::string currentText;
    update::Signature current;
    // A manifest edited by hand together with its release file passes the comparison above, but
    // its digest is another one, so no signature is found under its name.
    if (!readText(store / pathFromUtf8(name), update::manifestLimit, currentText, problem)) {
        return refuse(problem + " (publish --sign signs a new release)");
    }
    const SignatureVerdict verdict =
        judgeSignature(currentText, sha256Of(text), Signers{trusted, 1, true, 0}, "", "",
                       0 /* an expired signature is renewed */, current);
    // From here on `current` is relied on: its product and channel may be carried over, and its
    // signers and expiry are reported.
    if (verdict != SignatureVerdict::valid) {
        return refuse(name + " is not a genuine signature by a trusted key (a release key of " +
                      std::string(trustName) + ", a KEY_FILE's own, or --key)");
    }

    // Resets the header fields and fills them from the options, trust.txt or defaults, so
    // keepProduct has an effect only after it.
    if (!signer.prepare(store, problem)) return refuse(problem);
    // With a trust.txt, prepare() has already held product and channel to it. Without one it falls
    // back to "mirask" and "stable", and a signature made for channel "beta" would be renewed as
    // "stable" if the current values were not carried over.
    if (!trust) signer.keepProduct(current.product, current.channel);
    if (!signer.sign(store, text, problem)) return refuse(problem);
    std::string before;
    for (const auto& one : current.signers) before += (before.empty() ? "" : ", ") + one.key;
    // By now the old file is overwritten: `current` still describes the old signature, and
    // summary() the new one.
    console.out << "signed " << manifestName << " (version " << lint.manifest.version << ") with "
                << signer.summary() << "; it replaces the signature by key"
                << (current.signers.size() == 1 ? " " : "s ") << before << ", expires "
                << expiryText(current.expires) << "\n";
    return exitOk;
}

}  // namespace release
