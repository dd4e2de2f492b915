#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/release_rules.h"
#include "launcher/sha256.h"
#include "release/arguments.h"
#include "release/parallel.h"
#include "release/push_store.h"
#include "release/signing.h"
#include "release/store.h"
#include "release/verify_patches.h"
#include "update/chunks.h"

namespace release {
namespace {

namespace fs = std::filesystem;

const CommandInfo info{
    "verify",
    "STORE_DIR | BASE_URL [--deep]",
    "Checks that every entry of the store's current manifest.txt has its content, with the right\n"
    "size and SHA-256.",
    "With a URL the manifest and every content are downloaded through the launcher's own HTTP\n"
    "code, as a player would get them. Every missing or damaged entry is listed, and so is any\n"
    "path the launcher would refuse. A manifest may also be named directly (a manifest.txt or\n"
    "releases/N.txt, as a file or a URL): its contents are looked up in the store it lies in.\n"
    "\n"
    "A manifest cut short still parses when the cut falls at a line end, and the launcher would\n"
    "then delete every file after the cut. So manifest.txt must equal releases/N.txt of its\n"
    "version, as publish writes them, and end with a line end; otherwise it is reported.\n"
    "\n"
    "The chunk index of a content of 1 MiB or more (indexes/<sha256>), where the store has one,\n"
    "must read and list the chunks the content has; one that does not is reported, since sync\n"
    "would then download that file whole.\n"
    "\n"
    "The release's patch list (patchlists/<sha256 of the manifest text>), when it has one, must\n"
    "read, offer patches only to contents the release lists, and each patch it offers\n"
    "(patches/<old>-<new>) must be there with the size it gives, read whole within the format's\n"
    "bounds and name in its header the two contents of its name and the release's size of the\n"
    "new one. A patch that is gone with its old content is what prune leaves, and is fine. In a\n"
    "store folder every other patch and list is looked at too.\n"
    "\n"
    "options:\n"
    "  --deep        also apply each patch to its old content, where the store holds it, and\n"
    "                check the SHA-256 of what it makes (over HTTP, one patch at a time, its\n"
    "                old content held in memory)\n"
    "  --key PUBLIC  also check the store's trust.txt, when it has one, and the manifest's\n"
    "                signature (signatures/<sha256 of manifest.txt>) as a launcher built with\n"
    "                these root keys would (repeatable); warns of a trust document that\n"
    "                expires within 30 days and a signature within 7\n"
    "  --product NAME\n"
    "                with --key: the product the release must be signed for (default mirask)\n"
    "  --channel NAME\n"
    "                with --key: the channel, likewise (default stable)\n"
    "\n"
    "exit: 0 all present and intact, 1 anything missing, damaged, unreadable or cut, 2 usage\n",
    {"--deep"},
    {"--key", "--product", "--channel"},
    1,
    1};

// What one content turned out to be.
struct Check {
    enum class State { intact, missing, unreadable, measured } state = State::intact;
    std::uint64_t size = 0;
    std::string sha256;
    std::string error;
    bool longerThanListed = false;  // a download stopped early: its full size is unknown
    // The chunk index the store holds for a large content, read before the content, and the
    // chunks the content turned out to have with its parameters.
    enum class Index { none, unreadable, damaged, read } index = Index::none;
    update::ChunkIndex stored;
    update::ChunkIndex found;
};

// Reads indexes/<sha256> of a large content into `check`, from the store folder `root` or the
// base URL `baseUrl`.
void readIndex(const std::string& baseUrl, const fs::path& root, const std::string& sha256,
               std::uint64_t size, Check& check) {
    if (size < update::indexedSize) return;
    const std::uint64_t limit = update::indexLimit(size);
    std::string text, error;
    if (!baseUrl.empty()) {
        const std::string url = baseUrl + indexesFolder + "/" + sha256;
        if (!httpGet(
                url,
                [&](const char* data, std::uint64_t count) {
                    text.append(data, count);
                    return text.size() <= limit;
                },
                error)) {
            check.index =
                error == url + " answered 404" ? Check::Index::none : Check::Index::unreadable;
            return;
        }
    } else {
        const fs::path path = root / indexesFolder / sha256;
        if (fileStatus(path).kind == Kind::missing) return;
        if (!readText(path, limit, text, error)) {
            check.index = Check::Index::unreadable;
            return;
        }
    }
    check.index =
        update::parseIndex(text, size, check.stored) ? Check::Index::read : Check::Index::damaged;
    check.found.parameters = check.stored.parameters;
}

// Downloads files/<sha256> without keeping it. Stops once it is longer than `limit`: a damaged
// content can be far larger than the entry.
void checkUrl(const std::string& baseUrl, const std::string& sha256, std::uint64_t limit,
              Check& check, std::atomic<std::uint64_t>& bytes) {
    const std::string url = baseUrl + update::store::contentName(sha256);
    Sha256 hash;
    bool tooLong = false;
    std::string error;
    std::unique_ptr<update::Chunker> chunker;
    auto keep = [&](const update::Chunk& chunk) { check.found.chunks.push_back(chunk); };
    if (check.index == Check::Index::read) {
        chunker = std::make_unique<update::Chunker>(check.found.parameters);
    }
    bool ok = httpGet(
        url,
        [&](const char* data, std::uint64_t count) {
            check.size += count;
            bytes += count;
            if (check.size > limit) {
                tooLong = true;
                return false;
            }
            hash.add(data, count);
            if (chunker) chunker->add(data, count, keep);
            return true;
        },
        error);
    if (chunker) chunker->finish(keep);
    if (ok || tooLong) {
        check.state = Check::State::measured;
        check.sha256 = tooLong ? "" : hash.hex();
        check.longerThanListed = tooLong;
    } else if (error == url + " answered 404") {
        check.state = Check::State::missing;
    } else {
        check.state = Check::State::unreadable;
        check.error = error;
    }
}

void checkLocal(const fs::path& filesFolder, const std::string& sha256, Check& check,
                std::atomic<std::uint64_t>& bytes) {
    const fs::path path = filesFolder / sha256;
    const FileStatus status = fileStatus(path);
    if (status.kind == Kind::missing) {
        check.state = Check::State::missing;
    } else if (status.kind != Kind::file) {
        check.state = Check::State::unreadable;
        check.error = utf8(path) + " is not a regular file";
    } else if (!hashFile(path, check.sha256, check.size, check.error, &bytes, nullptr, UINT64_MAX,
                         check.index == Check::Index::read ? &check.found : nullptr)) {
        check.state = Check::State::unreadable;
    } else {
        check.state = Check::State::measured;
    }
}

// Whether the manifest text is whole: it ends with a line end and, when it is a store's
// manifest.txt, equals the release record that publish wrote with it. Each doubt is a problem.
void checkWhole(const std::string& label, const std::string& root, const std::string& text,
                std::int32_t version, std::vector<std::string>& problems) {
    if (!endsWithLineEnd(text)) {
        problems.push_back("not whole: " + label +
                           ": its last line has no line end (publish always writes one): it was "
                           "cut short");
    }
    if (label.substr(label.find_last_of("/\\") + 1) != manifestName) return;
    const std::string record = update::store::releaseName(version);
    std::string recorded, error;
    bool missing = false;
    if (isUrl(root)) {
        const std::string url = root + record;
        if (!httpGet(
                url,
                [&](const char* bytes, std::uint64_t count) {
                    recorded.append(bytes, count);
                    return recorded.size() < update::manifestLimit;
                },
                error)) {
            missing = error == url + " answered 404";
        }
    } else {
        const fs::path path =
            pathFromUtf8(root) / update::store::releasesFolder / (std::to_string(version) + ".txt");
        missing = fileStatus(path).kind == Kind::missing;
        if (!missing) readText(path, update::manifestLimit, recorded, error);
    }
    if (missing) {
        problems.push_back("not proved whole: " + label + ": " + record +
                           " is not there, so a manifest cut at a line end cannot be told from "
                           "a whole one");
    } else if (!error.empty()) {
        problems.push_back("unreadable: " + record + " (" + error + ")");
    } else if (recorded != text) {
        problems.push_back("not whole: " + label + " differs from " + record +
                           ", which publish wrote with it: one of them was cut or changed");
    }
}

// Reads `name` below the store `root` (a folder or a base URL): false with `missing` set when
// it is not there, or with `error` when it cannot be read.
bool readStoreText(const std::string& root, const std::string& name, std::string& text,
                   bool& missing, std::string& error) {
    missing = false;
    if (isUrl(root)) {
        const std::string url = root + name;
        if (httpGet(
                url,
                [&](const char* bytes, std::uint64_t count) {
                    text.append(bytes, count);
                    return text.size() < update::manifestLimit;
                },
                error)) {
            return true;
        }
        missing = error == url + " answered 404";
        return false;
    }
    const fs::path path = pathFromUtf8(root) / pathFromUtf8(name);
    if (fileStatus(path).kind == Kind::missing) {
        missing = true;
        return false;
    }
    return readText(path, update::manifestLimit, text, error);
}

// The lines "trust: ..." (when the store has trust.txt) and "signature: ..." about the release
// that `source` (a store folder or a base or manifest URL) names; true when both are valid for
// `settings` now.
bool verifyStoreSignature(const std::string& source, const TrustSettings& settings,
                          std::ostream& out) {
    std::string label, manifestText, error;
    if (!fetchManifestText(source, label, manifestText, error)) {
        out << "signature: not checked: " << error << "\n";
        return false;
    }
    // The trust document and the signatures lie in the store, whichever of its manifests names
    // the release.
    const std::string root = storeRootOf(source);
    bool missing = false;
    std::string trustText;
    const bool hasTrust = readStoreText(root, trustName, trustText, missing, error);
    if (!hasTrust && !missing) {
        out << "trust: " << error << "\n";
        return false;
    }
    const std::string name = std::string(signaturesFolder) + "/" + sha256Of(manifestText);
    std::string text;
    if (!readStoreText(root, name, text, missing, error)) {
        out << "signature: " << (missing ? "missing: " + name + " is not there" : error) << "\n";
        return false;
    }
    return reportRelease(settings, hasTrust ? &trustText : nullptr, text, manifestText, name, label,
                         out);
}

// A verify as the command checked it.
struct VerifyRequest {
    std::string source;      // a store folder, a base URL or a manifest, as given
    std::string root;        // the store of the release it names (see storeRootOf)
    bool remote = false;     // `source` is a URL
    TrustSettings settings;  // no root keys: the signature is not checked
    bool deep = false;       // apply every patch
};

// The manifest a verify checks, as read.
struct ListedRelease {
    std::string label;  // what was read, for messages
    std::string text;
    update::Manifest manifest;
};

// What the check of a release's contents found.
struct Verified {
    std::vector<std::string> problems;  // the manifest's first, then refused paths, then entries'
    std::size_t manifestProblems = 0;   // the manifest not proved whole
    std::size_t bad = 0;                // entries missing, damaged or unreadable
    std::size_t contents = 0;
    std::uint64_t bytes = 0;
    std::vector<std::pair<std::string, std::uint64_t>> leftovers;  // of a store folder
    PatchesChecked patches;
};

// False with the line to show when the manifest cannot be read or is not valid.
bool readRelease(const std::string& source, ListedRelease& release, std::string& error) {
    if (!fetchManifestText(source, release.label, release.text, error)) return false;
    if (update::parse(release.text, release.manifest)) return true;
    error = release.label + " is not a valid manifest (mirask-release lint names the line)";
    return false;
}

// Reads and measures each of `digests` (with its largest listed size) on every core, drawing
// the progress line on `console`.
std::vector<Check> checkDigests(const VerifyRequest& request,
                                const std::map<std::string, std::uint64_t>& largest,
                                std::uint64_t totalBytes, Console& console) {
    std::vector<std::string> digests;
    for (const auto& entry : largest) digests.push_back(entry.first);
    std::vector<Check> checks(digests.size());
    const std::string baseUrl = request.remote ? request.root : std::string();
    const fs::path filesFolder = pathFromUtf8(request.root) / update::store::filesFolder;
    Progress progress;
    ProgressLine progressLine(console, "checking", digests.size(), totalBytes);
    // Downloads wait on the network more than on a core.
    const unsigned threads = request.remote ? std::max(4u, workerCount()) : workerCount();
    if (!digests.empty()) {
        parallelFor(
            digests.size(), threads,
            [&](std::size_t i) {
                const std::uint64_t size = largest.at(digests[i]);
                readIndex(baseUrl, pathFromUtf8(request.root), digests[i], size, checks[i]);
                if (request.remote) {
                    checkUrl(baseUrl, digests[i], size, checks[i], progress.bytes);
                } else {
                    checkLocal(filesFolder, digests[i], checks[i], progress.bytes);
                }
                ++progress.files;
            },
            [&] { progressLine.show(progress); });
    }
    progressLine.finish();
    return checks;
}

// What is wrong with the entry `path` given what its content turned out to be; empty when
// nothing is.
std::string entryProblem(const std::string& path, const update::File& file, const Check& check) {
    const std::string content = update::store::contentName(file.sha256);
    switch (check.state) {
        case Check::State::missing:
            return "missing: " + path + " (" + content + " is not there)";
        case Check::State::unreadable:
            return "unreadable: " + path + " (" + check.error + ")";
        case Check::State::measured:
        case Check::State::intact:
            if (check.longerThanListed) {
                return "damaged: " + path + " (" + content + " is longer than the " +
                       bytesText(file.size) + " the manifest lists)";
            }
            if (check.size != file.size) {
                return "damaged: " + path + " (" + content + " has " + bytesText(check.size) +
                       ", the manifest lists " + bytesText(file.size) + ")";
            }
            if (check.sha256 != file.sha256) {
                return "damaged: " + path + " (" + content + " has other bytes: SHA-256 " +
                       check.sha256 + ")";
            }
            break;
    }
    // A content that is whole but whose index is wrong: sync falls back to whole downloads.
    const std::string index = std::string(indexesFolder) + "/" + file.sha256;
    if (file.size < update::indexedSize) return "";
    if (check.index == Check::Index::unreadable) {
        return "unreadable: " + path + " (" + index + " cannot be read)";
    }
    if (check.index == Check::Index::damaged ||
        (check.index == Check::Index::read && check.found.chunks != check.stored.chunks)) {
        return "damaged: " + path + " (" + index + " does not describe its content)";
    }
    return "";
}

// Checks that `release` is whole, that the launcher takes every path of it, and that each of its
// contents is in the store, intact, with a chunk index that describes it where it has one. Draws
// only the progress line on `console`.
Verified checkContents(const VerifyRequest& request, const ListedRelease& release,
                       Console& console) {
    Verified verified;
    const update::Manifest& manifest = release.manifest;
    checkWhole(release.label, request.root, release.text, manifest.version, verified.problems);
    verified.manifestProblems = verified.problems.size();
    for (const auto& refused : refusedPaths(manifest)) {
        verified.problems.push_back("refused by the launcher: " + refused.path + ": " +
                                    refused.reason);
    }

    std::map<std::string, std::uint64_t> largest;  // digest -> largest size listed with it
    for (const auto& [path, file] : manifest.files) {
        auto& size = largest[file.sha256];
        size = std::max(size, file.size);
    }
    for (const auto& entry : largest) verified.bytes += entry.second;
    verified.contents = largest.size();
    const std::vector<Check> checks = checkDigests(request, largest, verified.bytes, console);

    std::map<std::string, const Check*> byDigest;
    std::size_t i = 0;
    for (const auto& entry : largest) byDigest[entry.first] = &checks[i++];
    for (const auto& [path, file] : manifest.files) {
        if (std::string problem = entryProblem(path, file, *byDigest.at(file.sha256));
            !problem.empty()) {
            verified.problems.push_back(problem);
            ++verified.bad;
        }
    }
    PatchCheckRequest patches{request.root, request.remote, release.text, &manifest, request.deep};
    verified.patches = checkPatches(patches, console);
    // Harmless to players, but an upload by hand would copy them.
    if (!request.remote) verified.leftovers = publishLeftovers(pathFromUtf8(request.root));
    return verified;
}

int reportVerified(const ListedRelease& release, const Verified& verified, bool signatureValid,
                   Console& console) {
    for (const auto& [leftover, size] : verified.leftovers) {
        console.out << "leftover: " << printable(leftover) << " (" << bytesText(size)
                    << "), a temporary file of an interrupted publish: the next publish "
                       "removes it, push leaves it out\n";
    }
    for (const auto& problem : verified.problems) console.out << printable(problem) << "\n";
    const PatchesChecked& patches = verified.patches;
    for (const auto& problem : patches.problems) console.out << printable(problem) << "\n";
    if (patches.checked > 0 && patches.problems.empty()) {
        console.out << "patches: " << patches.checked << " whole (" << bytesText(patches.bytes)
                    << "), " << patches.offered << " of them offered by the release";
        if (patches.applied) {
            console.out << ", " << patches.applied << " applied to their old contents";
        }
        console.out << "\n";
    }
    const std::string what = printable(release.label) + ": version " +
                             std::to_string(release.manifest.version) + ", " +
                             countText(release.manifest.files.size(), "file");
    if (verified.problems.empty() && patches.problems.empty()) {
        console.out << what << " in " << countText(verified.contents, "content") << ", "
                    << bytesText(verified.bytes) << ": all present and intact\n";
        return signatureValid ? exitOk : exitFailed;
    }
    const std::size_t refused = verified.problems.size() - verified.bad - verified.manifestProblems;
    console.out << what << ": " << verified.bad << " missing, damaged or unreadable";
    if (refused) console.out << ", " << countText(refused, "refused path");
    if (verified.manifestProblems) console.out << "; the manifest is not proved whole";
    if (!patches.problems.empty()) {
        console.out << "; " << countText(patches.problems.size(), "problem") << " with patches";
    }
    console.out << "\n";
    return exitFailed;
}

}  // namespace

int verifyCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    VerifyRequest request;
    request.source = line.operands[0];
    request.remote = isUrl(request.source);
    if (!request.remote && targetStatus(pathFromUtf8(request.source)).kind == Kind::missing) {
        console.err << printable(folderProblem(request.source)) << "\n";
        return exitFailed;
    }
    request.root = storeRootOf(request.source);
    request.deep = line.has("--deep");
    TrustSettings& settings = request.settings;
    if (std::string usage; line.all.contains("--key") &&
                           !parsePublicKeys(line.all["--key"], settings.rootKeys, usage)) {
        return usageError(info, usage, console);
    }
    for (const auto& [option, value] :
         {std::pair{"--product", &settings.product}, {"--channel", &settings.channel}}) {
        if (!line.values.contains(option)) continue;
        if (!update::isName(line.values[option]) || settings.rootKeys.empty()) {
            return usageError(info,
                              std::string(option) +
                                  " takes a name of 1 to 40 of a-z, 0-9, '-', '_' and '.', with "
                                  "--key",
                              console);
        }
        *value = line.values[option];
    }

    ListedRelease release;
    if (std::string error; !readRelease(request.source, release, error)) {
        console.err << printable(error) << "\n";
        return exitFailed;
    }
    // Its lines come before the progress line of the contents.
    const bool signatureValid =
        settings.rootKeys.empty() || verifyStoreSignature(request.source, settings, console.out);
    const Verified verified = checkContents(request, release, console);
    return reportVerified(release, verified, signatureValid, console);
}

}  // namespace release
