/*
 * Writes a store's trust document, which names the release keys launchers accept and is signed
 * with root keys. trustCommand() turns the command line into a TrustRequest through parseTrust(),
 * and writeTrust() does the work under the store lock: it merges the request with the current
 * document, signs the result and replaces trust.txt. A failure before that replacement comes back
 * as a refusal text and exit code 1. Afterwards currentUnsigned() tells whether the present
 * manifest needs a new signature, which only adds a note to the output.
 */
#include <filesystem>
#include <optional>
#include <string>

#include "launcher/file_ops.h"
#include "release/arguments.h"
#include "release/signing.h"
#include "release/store.h"
#include "release/tool.h"

namespace release {
namespace {

namespace fs = std::filesystem;

// The limits in this text are checked or set elsewhere: 16 keys, 3650 days and the 365-day default
// in parseTrust(), TrustRequest and update::maxSigners. Change them together. `--new-epoch` is
// listed apart because it carries no value and is read with has().
const CommandInfo info{
    "trust",
    "STORE_DIR --root KEY_FILE --allow PUBLIC... [--threshold K] [--floor N] [--new-epoch]",
    "Writes the store's trust document, STORE_DIR/trust.txt: the release keys, signed with a\n"
    "root key that launchers are built with.",
    "A launcher built with root keys (MIRASK_RELEASE_KEYS) reads trust.txt before a release:\n"
    "it takes a manifest only when K of the release keys named here signed it for this epoch,\n"
    "product and channel, at or above the floor. Without trust.txt the root keys sign releases\n"
    "themselves. Keep the root key offline; release keys sign each release (publish --sign).\n"
    "\n"
    "To rotate a release key, name the new one with --allow and leave the old one out: its\n"
    "signatures stop counting. After a stolen release key signed a version no studio release\n"
    "will reach, add --new-epoch: launchers forget the versions they took in the old epoch, so\n"
    "the next release may carry any version at or above --floor; sign the current release again\n"
    "or publish the next one right after. A stolen root key needs a launcher built with a new\n"
    "one. Upload trust.txt after signatures/ and before releases/ and manifest.txt, and serve\n"
    "it with Cache-Control: no-cache.\n"
    "\n"
    "Unless given, the epoch, floor, product and channel of the current trust.txt are kept\n"
    "(without one: epoch 0, floor 0, mirask, stable). An encrypted key file's passphrase comes\n"
    "from MIRASK_KEY_PASSPHRASE, or is asked on a terminal.\n"
    "\n"
    "options:\n"
    "  --root KEY_FILE  the root key that signs the document (repeatable)\n"
    "  --allow PUBLIC   a release key, 128 hexadecimal digits as keygen prints it (repeatable,\n"
    "                   1 to 16)\n"
    "  --threshold K    release signatures a manifest needs, 1 to the number of keys (default 1)\n"
    "  --floor N        the lowest version a release may carry, 0 to 999999999\n"
    "  --expires DAYS   launchers refuse the document DAYS days from now, 1 to 3650 (default\n"
    "                   365); verify warns 30 days ahead\n"
    "  --new-epoch      the epoch after the current one\n"
    "  --product NAME   the product launchers are built for\n"
    "  --channel NAME   the channel launchers are built for\n"
    "\n"
    "exit: 0 written, 1 refused or failed (trust.txt unchanged), 2 usage\n",
    {"--new-epoch"},
    {"--root", "--allow", "--threshold", "--floor", "--expires", "--product", "--channel"},
    1,
    1};

// A trust document as the command checked it.
struct TrustRequest {
    fs::path store;
    std::string storeText;                  // as given, for messages
    std::vector<std::string> rootKeyFiles;  // --root
    std::vector<std::string> releaseKeys;   // --allow
    std::uint32_t threshold = 1;
    // Empty means not given, which differs from 0: an empty floor may keep the current one, while
    // `--floor 0` sets it to zero.
    std::optional<std::uint32_t> floor;
    std::uint32_t days = 365;
    std::optional<std::string> product;
    std::optional<std::string> channel;
    bool newEpoch = false;
};

// What writeTrust() wrote.
struct Trusted {
    std::string refusal;  // not empty: trust.txt is unchanged, for this reason
    // Filled in step by step, so it means something only when `refusal` is empty.
    update::Trust trust;
    bool currentUnsigned = false;  // the current manifest.txt has no signature the document takes
};

// False with a usage text when the options do not make a document.
bool parseTrust(CommandLine& line, TrustRequest& request, std::string& usage) {
    // Both required options are tested before they are looked up, and the keys are read before the
    // threshold because their number is its upper limit.
    if (!line.all.contains("--root")) {
        usage = "--root KEY_FILE is required";
        return false;
    }
    if (!line.all.contains("--allow")) {
        usage = "--allow PUBLIC is required";
        return false;
    }
    request.rootKeyFiles = line.all["--root"];
    if (!parsePublicKeys(line.all["--allow"], request.releaseKeys, usage, "--allow")) return false;
    const auto& keys = request.releaseKeys;
    if (keys.size() > update::maxSigners) {
        usage = "--allow takes at most 16 keys";
        return false;
    }
    // A repeated key would count twice in the threshold's upper limit: one key named twice would
    // let `--threshold 2` pass although only one signer exists.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (keys[i] == keys[j]) {
                usage = "--allow names a key twice: " + keys[i];
                return false;
            }
        }
    }
    // With three keys, 1 to 3 pass and 0 or 4 are refused. Without the option the threshold stays
    // at 1.
    if (line.values.contains("--threshold") &&
        (!parseNumber(line.values["--threshold"], request.threshold) || request.threshold < 1 ||
         request.threshold > keys.size())) {
        usage = "--threshold takes a number from 1 to the number of --allow keys";
        return false;
    }
    // Parsed into a local first, so `request.floor` is set only by a valid option and otherwise
    // stays empty for writeTrust() to fill.
    if (std::uint32_t floor = 0; line.values.contains("--floor")) {
        if (!parseNumber(line.values["--floor"], floor)) {
            usage = "--floor takes a whole number from 0 to 999999999";
            return false;
        }
        request.floor = floor;
    }
    if (line.values.contains("--expires") &&
        (!parseNumber(line.values["--expires"], request.days) || request.days < 1 ||
         request.days > 3650)) {
        usage = "--expires takes a whole number of days from 1 to 3650";
        return false;
    }
    // Both names follow one rule. An option left out keeps its optional empty, so writeTrust() can
    // tell it from a given name.
    for (const auto& [option, value] :
         {std::pair{"--product", &request.product}, {"--channel", &request.channel}}) {
        if (!line.values.contains(option)) continue;
        if (!update::isName(line.values[option])) {
            usage = std::string(option) + " takes a name of 1 to 40 of a-z, 0-9, '-', '_' and '.'";
            return false;
        }
        *value = line.values[option];
    }
    request.newEpoch = line.has("--new-epoch");
    return true;
}

// Whether launchers reading `trust` would refuse the store's current manifest.txt until it is
// signed again.
bool currentUnsigned(const fs::path& store, const update::Trust& trust) {
    std::string manifestText, signatureText, ignored;
    // No readable manifest means there is no current release to sign again, so no note is due.
    if (!readText(store / manifestName, update::manifestLimit, manifestText, ignored)) return false;
    // The signature file is named by the digest of the manifest text, so the manifest must be read
    // first. The result of this read is ignored on purpose: every verdict but valid, for whatever
    // text was read, counts as unsigned.
    readText(store / signaturesFolder / sha256Of(manifestText), update::manifestLimit,
             signatureText, ignored);
    update::Signature signature;
    TrustSettings settings;
    // Judged by the new document's own product and channel, so changing either can leave an
    // existing signature without effect.
    settings.product = trust.product;
    settings.channel = trust.channel;
    return judgeSignature(signatureText, sha256Of(manifestText), signersOf(settings, &trust),
                          trust.product, trust.channel, secondsNow(),
                          signature) != SignatureVerdict::valid;
}

// Signs the trust document `request` describes with its root keys and writes it to
// STORE/trust.txt through a temporary file, with the store locked. What it does not give is
// kept from the current document.
Trusted writeTrust(const TrustRequest& request) {
    Trusted trusted;
    std::string problem;
    // Takes `problem` by reference, so it returns the text of whichever step failed last.
    auto refused = [&] {
        trusted.refusal = problem;
        return trusted;
    };
    ReleaseSigner roots;
    // The root keys are loaded before the lock is taken, so a bad key file ends the command
    // without touching the store, and other commands do not wait while keys load.
    if (!roots.configure(request.rootKeyFiles, CommandLine{}, problem) || !roots.load(problem)) {
        return refused();
    }
    StoreLock lock;
    std::optional<update::Trust> current;
    // The current document is read only once the lock is held. Read earlier, it could be replaced
    // by another command before the write below, and the epoch or floor set there would be lost.
    if (!lock.acquire(request.store, problem) || !readStoreTrust(request.store, current, problem)) {
        return refused();
    }

    update::Trust& trust = trusted.trust;
    // The release keys are replaced as a whole, never merged: a key missing from the request is
    // missing from the new document, which is how rotation retires it.
    trust.releaseKeys = request.releaseKeys;
    // An option wins over the current document, which wins over the default.
    trust.product = request.product.value_or(current ? current->product : "mirask");
    trust.channel = request.channel.value_or(current ? current->channel : "stable");
    // From epoch 4 this gives 4, or 5 with `--new-epoch`. Without a current document it gives 0,
    // or 1 with the option.
    trust.epoch = (current ? current->epoch : 0) + (request.newEpoch ? 1 : 0);
    // The old floor is kept only within the same epoch. With a current floor of 120, `--new-epoch`
    // alone starts again at 0, so that lower versions can be released; a given `--floor` wins in
    // both cases.
    trust.floor = request.floor                  ? *request.floor
                  : current && !request.newEpoch ? current->floor
                                                 : 0;
    // Threshold and expiry are not taken from the current document. A run without `--threshold`
    // writes 1 even where 2 was required before, and the lifetime starts anew from now.
    trust.threshold = request.threshold;
    // Days to seconds: the default of 365 adds 31536000.
    trust.expires = secondsNow() + std::uint64_t{request.days} * 86400;
    std::string text;
    // Signing comes first and a failure there skips the write, so trust.txt is not touched. The
    // temporary file lies beside its target, which keeps both on one file system.
    if (!signTrust(trust, roots.signingKeys(), text, problem) ||
        !writeText(request.store / trustName, request.store / (std::string(trustName) + ".tmp"),
                   text, problem)) {
        return refused();
    }
    // Launchers refuse the current release until a signature meets the new document.
    trusted.currentUnsigned = currentUnsigned(request.store, trust);
    return trusted;
}

}  // namespace

int trustCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    // A code of 0 or more means prepare() has already settled the run; a negative one lets the
    // command go on.
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    TrustRequest request;
    request.storeText = line.operands[0];
    request.store = pathFromUtf8(request.storeText);
    // Options are checked before the store is looked at, so a usage error returns before any key
    // is loaded or lock taken.
    if (std::string usage; !parseTrust(line, request, usage)) {
        return usageError(info, usage, console);
    }
    // Gives each refusal the same ending and exit code 1, so it may be used only while trust.txt
    // still has its old content.
    auto refuse = [&](const std::string& text) {
        console.err << text << "; " << trustName << " unchanged\n";
        return exitFailed;
    };
    if (fileStatus(request.store).kind != Kind::folder) {
        return refuse(request.storeText + " is not a folder");
    }
    const Trusted trusted = writeTrust(request);
    if (!trusted.refusal.empty()) return refuse(trusted.refusal);
    const update::Trust& trust = trusted.trust;
    console.out << "wrote " << trustName << ": product " << trust.product << ", channel "
                << trust.channel << ", epoch " << trust.epoch << ", floor " << trust.floor << ", "
                << trust.threshold << " of " << trust.releaseKeys.size()
                << " release keys, expires " << expiryText(trust.expires) << "\n";
    // Only a note: the document is written and the exit code stays 0, yet the release needs a new
    // signature before launchers reading this document take it.
    if (trusted.currentUnsigned) {
        console.out << "note: launchers reading this " << trustName
                    << " refuse the current manifest.txt until it is signed for it: "
                       "mirask-release sign "
                    << request.storeText
                    << " KEY_FILE..., or publish the next release with --sign\n";
    }
    return exitOk;
}

}  // namespace release
