/*
 * Finds the first bad line of a manifest text and says in words what is wrong with it, leaving the
 * verdict itself to update::parse. lintText hands the parser one line at a time, keeps track of
 * what a single line cannot show, such as a repeated path, and then parses the whole text and
 * applies the update check's rules. lintCommand wraps this for the command line: it settles the
 * options, reads the file, prints the verdict and, when keys were given, has the signature checked
 * last.
 */
#include "release/lint.h"
#include "update/text.h"

#include <map>
#include <string_view>

#include "launcher/file_ops.h"
#include "launcher/release_rules.h"
#include "release/arguments.h"
#include "release/path_rules.h"
#include "release/signing.h"
#include "release/store.h"

namespace release {
namespace {

// The help spells out the size limit and the 12 digits as numbers, while lintText takes the limit
// from update::manifestLimit and fileLineReason has its own 12, so they must be changed together.
const CommandInfo info{
    "lint",
    "MANIFEST_FILE",
    "Checks a manifest text with the launcher's own rules and names the first bad line.",
    "The rules are the parser's (one version line, file lines of a 64-digit lowercase SHA-256, a\n"
    "size of at most 12 digits and a safe path, no two paths equal ignoring letter case) and the\n"
    "update check's (no launcher file, no Windows device name, no path plus \".part\" beside it),\n"
    "and the text must stay below 1048576 bytes. A last line without its line end is valid but\n"
    "warned about: publish always writes one, so such a text may have been cut short (a cut at a\n"
    "line end leaves no trace in the text; mirask-release verify compares a store's manifest.txt\n"
    "with its releases/N.txt).\n"
    "\n"
    "options:\n"
    "  --key PUBLIC      with --signature: the public keys the signature may be made with\n"
    "                    (repeatable)\n"
    "  --signature FILE  also check FILE as the manifest's signature, as a launcher built with\n"
    "                    these keys would (its key, the manifest's exact bytes, its expiry)\n"
    "\n"
    "exit: 0 valid, 1 not valid or unreadable, 2 usage\n",
    {},
    {"--key", "--signature"},
    1,
    1};

// True for an empty text as well, as is digits below; the callers check the length themselves.
bool lowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Why the parser refused a file line on its own.
std::string fileLineReason(const std::string& line) {
    const std::size_t hashEnd = line.find(' ', 5);
    // Without the first space hashEnd is npos, and npos + 1 would wrap to 0 and search from the
    // start of the line, so npos is passed on instead.
    const std::size_t sizeEnd =
        hashEnd == std::string::npos ? hashEnd : line.find(' ', hashEnd + 1);
    if (sizeEnd == std::string::npos) return "needs a digest, a size and a path after \"file\"";
    const std::string_view hash = std::string_view(line).substr(5, hashEnd - 5);
    const std::string_view size = std::string_view(line).substr(hashEnd + 1, sizeEnd - hashEnd - 1);
    // The path is all that follows the third space, so it may hold spaces itself. In "file 12 3 x"
    // the spaces found are at 7 and 9, which gives the digest "12", the size "3" and the path "x",
    // and the digest is what gets reported.
    const std::string path = line.substr(sizeEnd + 1);
    if (hash.size() != 64 || !lowerHex(hash)) {
        return "has a bad digest (64 lowercase hexadecimal digits expected)";
    }
    if (size.empty() || size.size() > 12 || !digits(size)) {
        return "has a bad size (1 to 12 digits expected)";
    }
    if (std::string reason = unsafePathReason(path); !reason.empty()) {
        return "has an unsafe path: " + path + " " + reason;
    }
    // Reached when the parser refuses a line for a reason that none of the checks above knows.
    return "is not a valid file line";
}

// The options --key and --signature: false with a usage text when only one is given or a key is
// bad.
bool lintSignatureOptions(const CommandLine& line, ReleaseKeys& keys, std::string& usage) {
    const auto given = line.all.find("--key");
    const bool hasKeys = given != line.all.end();
    const bool hasSignature = line.values.contains("--signature");
    if (hasKeys != hasSignature) {
        usage = hasKeys ? "--key needs --signature FILE" : "--signature needs --key PUBLIC";
        return false;
    }
    // With neither option given this succeeds and leaves `keys` empty, which is how lintCommand
    // knows to skip the signature.
    return !hasKeys || parsePublicKeys(given->second, keys, usage);
}

// One line about the signature file named by --signature for `manifestText`; true when it is
// valid for `keys` now.
bool lintSignature(const std::string& manifestText, const CommandLine& line,
                   const ReleaseKeys& keys, std::ostream& out) {
    // at() throws when the option is missing; lintCommand calls this only with keys, and
    // lintSignatureOptions accepts keys only beside --signature.
    const std::string name = line.values.at("--signature");
    std::string text, error;
    if (!readText(pathFromUtf8(name), update::manifestLimit, text, error)) {
        out << "signature: " << error << "\n";
        return false;
    }
    // A signature file alone says nothing of a trust document, a product or a channel.
    TrustSettings settings;
    settings.rootKeys = keys;
    settings.product.clear();
    settings.channel.clear();
    return reportRelease(settings, nullptr, text, manifestText, name, line.operands.at(0), out);
}

}  // namespace

LintResult lintText(const std::string& text) {
    LintResult result;
    auto fail = [&](std::size_t line, std::string reason) {
        result.line = line;
        result.reason = std::move(reason);
        result.manifest = update::Manifest{};
        return result;
    };
    if (text.size() >= update::manifestLimit) {
        return fail(0, "is " + std::to_string(text.size()) +
                           " bytes; the launcher reads manifests below " +
                           std::to_string(update::manifestLimit) + " bytes");
    }

    std::size_t versionLine = 0;
    std::map<std::string, std::pair<std::string, std::size_t>> seen;  // lowered -> path, line
    std::map<std::string, std::size_t> lineOf;
    std::size_t number = 0;
    // Lines are split as update::parse splits them, so the numbers match an editor's.
    std::string_view rest = text;
    while (!rest.empty()) {
        ++number;
        const std::size_t end = rest.find('\n');
        // Without a line end, npos makes substr take all that is left, and the next statement
        // empties `rest` to end the loop. Blank lines are skipped but still counted.
        std::string_view view = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        if (view.empty()) continue;
        const std::string line(view);

        update::Manifest probe;
        if (line.starts_with("version ")) {
            if (versionLine) {
                return fail(number, "is a second version line (the first is line " +
                                        std::to_string(versionLine) + ")");
            }
            if (!update::parse(line, probe)) {
                return fail(number, "has a bad version number (1 to 9 digits expected)");
            }
            versionLine = number;
        } else if (line.starts_with("file ")) {
            // The parser wants a version line, so a valid one is put in front; a refusal can then
            // only come from the file line.
            if (!update::parse("version 0\n" + line, probe)) {
                return fail(number, fileLineReason(line));
            }
            const std::string path = probe.files.begin()->first;
            auto [it, fresh] = seen.emplace(update::lowerAscii(path), std::make_pair(path, number));
            if (!fresh) {
                return fail(number, "repeats the path " + it->second.first + " of line " +
                                        std::to_string(it->second.second) +
                                        " (paths must differ in more than letter case)");
            }
            lineOf[path] = number;
        } else {
            return fail(number,
                        "is neither a \"version N\" line nor a \"file SHA256 SIZE PATH\" line");
        }
    }
    if (!versionLine) return fail(0, "has no version line");
    if (!update::parse(text, result.manifest)) return fail(0, "is not a valid manifest");

    // The refused paths need not come in the order of the text, so the one on the lowest line is
    // looked for. `first` points into `refused`, which must stay alive until the message is built.
    const RefusedPath* first = nullptr;
    const auto refused = refusedPaths(result.manifest);
    for (const auto& path : refused) {
        if (!first || lineOf[path.path] < lineOf[first->path]) first = &path;
    }
    if (first) {
        return fail(
            lineOf[first->path],
            "lists " + first->path + ", which the update check refuses: it " + first->reason);
    }
    result.valid = true;
    if (!endsWithLineEnd(text)) {
        result.warning =
            "the last line has no line end (publish always writes one): the text may be cut short";
    }
    return result;
}

int lintCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    ReleaseKeys keys;
    if (std::string usage; !lintSignatureOptions(line, keys, usage)) {
        return usageError(info, usage, console);
    }
    const std::string name = line.operands[0];
    std::string text, error;
    // Read past the launcher's limit, so the size itself is what gets reported.
    if (!readText(pathFromUtf8(name), 64 * update::manifestLimit, text, error)) {
        console.err << printable(error) << "\n";
        return exitFailed;
    }
    const LintResult result = lintText(text);
    if (!result.valid) {
        console.out << printable(name) << ": ";
        if (result.line) console.out << "line " << result.line << ": ";
        console.out << printable(result.reason) << "\n";
        return exitFailed;
    }
    if (!result.warning.empty()) {
        console.out << printable(name) << ": warning: " << result.warning << "\n";
    }
    // Sizes have at most 12 digits, so it would take over 18 million files to overflow 64 bits,
    // far more than a text within the limit can list.
    std::uint64_t bytes = 0;
    for (const auto& entry : result.manifest.files) bytes += entry.second.size;
    console.out << printable(name) << ": valid, version " << result.manifest.version << ", "
                << countText(result.manifest.files.size(), "file") << ", " << bytesText(bytes)
                << "\n";
    // Runs only for a valid manifest and on the text exactly as read. A bad signature makes the
    // command fail even though the line above has called the manifest valid.
    if (!keys.empty() && !lintSignature(text, line, keys, console.out)) return exitFailed;
    return exitOk;
}

}  // namespace release
