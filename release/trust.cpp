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

}  // namespace

int trustCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    const std::string storeText = line.operands[0];
    const fs::path store = pathFromUtf8(storeText);
    std::string problem;
    if (!line.all.contains("--root")) return usageError(info, "--root KEY_FILE is required", console);
    if (!line.all.contains("--allow")) {
        return usageError(info, "--allow PUBLIC is required", console);
    }
    update::Trust trust;
    if (!parsePublicKeys(line.all["--allow"], trust.releaseKeys, problem, "--allow")) {
        return usageError(info, problem, console);
    }
    if (trust.releaseKeys.size() > update::maxSigners) {
        return usageError(info, "--allow takes at most 16 keys", console);
    }
    for (std::size_t i = 0; i < trust.releaseKeys.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (trust.releaseKeys[i] == trust.releaseKeys[j]) {
                return usageError(info, "--allow names a key twice: " + trust.releaseKeys[i],
                                  console);
            }
        }
    }
    std::uint32_t threshold = 1, floor = 0, days = 365;
    if (line.values.contains("--threshold") &&
        (!parseNumber(line.values["--threshold"], threshold) || threshold < 1 ||
         threshold > trust.releaseKeys.size())) {
        return usageError(info, "--threshold takes a number from 1 to the number of --allow keys",
                          console);
    }
    if (line.values.contains("--floor") && !parseNumber(line.values["--floor"], floor)) {
        return usageError(info, "--floor takes a whole number from 0 to 999999999", console);
    }
    if (line.values.contains("--expires") &&
        (!parseNumber(line.values["--expires"], days) || days < 1 || days > 3650)) {
        return usageError(info, "--expires takes a whole number of days from 1 to 3650", console);
    }
    for (const char* option : {"--product", "--channel"}) {
        if (line.values.contains(option) && !update::isName(line.values[option])) {
            return usageError(info,
                              std::string(option) +
                                  " takes a name of 1 to 40 of a-z, 0-9, '-', '_' and '.'",
                              console);
        }
    }

    auto refuse = [&](const std::string& text) {
        console.err << text << "; " << trustName << " unchanged\n";
        return exitFailed;
    };
    if (fileStatus(store).kind != Kind::folder) return refuse(storeText + " is not a folder");
    ReleaseSigner roots;
    if (!roots.configure(line.all["--root"], CommandLine{}, problem)) return refuse(problem);
    if (!roots.load(problem)) return refuse(problem);
    StoreLock lock;
    if (!lock.acquire(store, problem)) return refuse(problem);
    std::optional<update::Trust> current;
    if (!readStoreTrust(store, current, problem)) return refuse(problem);

    auto given = [&](const char* option, const std::string& kept) {
        return line.values.contains(option) ? line.values[option] : kept;
    };
    trust.product = given("--product", current ? current->product : "mirask");
    trust.channel = given("--channel", current ? current->channel : "stable");
    trust.epoch = (current ? current->epoch : 0) + (line.has("--new-epoch") ? 1 : 0);
    trust.floor = line.values.contains("--floor") ? floor
                  : current && !line.has("--new-epoch") ? current->floor
                                                        : 0;
    trust.threshold = threshold;
    trust.expires = secondsNow() + std::uint64_t{days} * 86400;
    std::string text;
    if (!signTrust(trust, roots.signingKeys(), text, problem)) return refuse(problem);
    if (!writeText(store / trustName, store / (std::string(trustName) + ".tmp"), text, problem)) {
        return refuse(problem);
    }
    console.out << "wrote " << trustName << ": product " << trust.product << ", channel "
                << trust.channel << ", epoch " << trust.epoch << ", floor " << trust.floor << ", "
                << trust.threshold << " of " << trust.releaseKeys.size()
                << " release keys, expires " << expiryText(trust.expires) << "\n";

    // Launchers refuse the current release until a signature meets the new document.
    std::string manifestText, signatureText, ignored;
    if (readText(store / manifestName, update::manifestLimit, manifestText, ignored)) {
        readText(store / signaturesFolder / sha256Hex(manifestText), update::manifestLimit,
                 signatureText, ignored);
        update::Signature signature;
        TrustSettings settings;
        settings.product = trust.product;
        settings.channel = trust.channel;
        if (judgeSignature(signatureText, sha256Hex(manifestText), signersOf(settings, &trust),
                           trust.product, trust.channel, secondsNow(),
                           signature) != SignatureVerdict::valid) {
            console.out << "note: launchers reading this " << trustName
                        << " refuse the current manifest.txt until it is signed for it: "
                           "mirask-release sign "
                        << storeText << " KEY_FILE..., or publish the next release with --sign\n";
        }
    }
    return exitOk;
}

}  // namespace release
