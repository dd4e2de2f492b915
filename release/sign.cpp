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
    "STORE_DIR KEY_FILE [--expires DAYS]",
    "Signs the store's current manifest.txt again, for instance to renew its expiry without a\n"
    "new release.",
    "The signature goes to STORE_DIR/signatures/<sha256 of manifest.txt>, replacing an older\n"
    "signature of the same text; upload it before a manifest.txt that needs it. The store is\n"
    "locked against a publish or prune meanwhile.\n"
    "\n"
    "options:\n"
    "  --expires DAYS  launchers refuse the release DAYS days from now (1 to 36500) unless it\n"
    "                  is signed again; without it the signature never expires\n"
    "\n"
    "exit: 0 signed, 1 refused or failed (nothing written), 2 usage\n",
    {},
    {"--expires"},
    2,
    2};

}  // namespace

int signCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    const std::string storeText = line.operands[0];
    const fs::path store = pathFromUtf8(storeText);
    ReleaseSigner signer;
    std::string problem;
    const auto expiry = line.values.find("--expires");
    if (!signer.configure(line.operands[1], expiry == line.values.end() ? "" : expiry->second,
                          problem)) {
        return usageError(info, problem, console);
    }
    auto refuse = [&](const std::string& text) {
        console.err << text << "; nothing signed\n";
        return exitFailed;
    };
    if (fileStatus(store).kind != Kind::folder) return refuse(storeText + " is not a folder");
    if (!signer.load(problem)) return refuse(problem);
    StoreLock lock;
    if (!lock.acquire(store, problem)) return refuse(problem);
    const fs::path manifestPath = store / manifestName;
    std::string text;
    if (!readText(manifestPath, update::manifestLimit, text, problem)) return refuse(problem);
    const LintResult lint = lintText(text);
    if (!lint.valid) {
        return refuse(utf8(manifestPath) +
                      " is not a valid manifest (mirask-release lint names the line)");
    }
    if (!signer.sign(store, text, problem)) return refuse(problem);
    console.out << "signed " << manifestName << " (version " << lint.manifest.version << ") with "
                << signer.summary() << "\n";
    return exitOk;
}

}  // namespace release
