// mirask-release: the publisher's command-line tool. Everything happens in the library; this
// only connects it to the process's arguments and standard streams.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "release/console.h"
#include "release/no_core_dump.h"
#include "release/tool.h"

namespace {

// The commands that hold a secret: S3 credentials (push), or a private key and its passphrase
// (keygen, sign, trust, and publish, which reads one for --sign). Judged by the name alone, so
// no spelling of an option can slip past.
bool holdsSecrets(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    for (std::string_view name : {"push", "publish", "sign", "trust", "keygen"}) {
        if (arguments[0] == name) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = release::commandArguments(argc, argv);
    if (holdsSecrets(arguments)) release::disableCoreDumps();
    release::Console console{std::cout, std::cerr, release::stdoutIsTerminal()};
    const int code = release::runTool(arguments, console);
    std::cout.flush();
    return code;
}
