/*
 * Picks the command named by the first argument from one table and runs it with the remaining
 * arguments. The same table feeds the usage text, so a command added there can be both run and
 * listed. Help and version requests are answered before the lookup. Results travel back as exit
 * codes, and exceptions that leave a command are turned into an error line and exitFailed here.
 */
#include "release/tool.h"

#include <exception>

#include "release/store.h"

namespace release {
namespace {

struct Command {
    const char* name;
    int (*run)(const Arguments&, Console&);
    const char* summary;
};

// The order here is the order in the usage text. Names are matched exactly, so no abbreviation
// works.
const Command commands[] = {
    {"publish", publishCommand, "make a build folder the store's current release"},
    {"verify", verifyCommand, "check that every content of a store's release is there and intact"},
    {"diff", diffCommand, "what a player on one release downloads to reach another"},
    {"prune", pruneCommand, "delete contents that no recent release references"},
    {"serve", serveCommand, "serve a store over HTTP for trials (Linux build only)"},
    {"push", pushCommand, "upload a store to S3 object storage, manifest.txt last (Linux only)"},
    {"sync", syncCommand, "bring a folder up to a release, as the launcher does"},
    {"lint", lintCommand, "check a manifest text with the launcher's rules"},
    {"keygen", keygenCommand, "make a key for signing releases"},
    {"sign", signCommand, "sign the store's current release again (renews its expiry)"},
    {"trust", trustCommand,
     "write the store's trust document: its release keys, signed by a root key"},
};

void overview(std::ostream& out) {
    out << "usage: mirask-release COMMAND [ARGUMENTS]\n\n"
           "The publisher's tool for mirask release stores: manifest.txt and files/<sha256>.\n\n"
           "commands:\n";
    for (const auto& command : commands) {
        std::string name = command.name;
        // Pads the name to a column of 10 and would cut a longer one. The longest now, "publish",
        // leaves three spaces before its summary.
        name.resize(10, ' ');
        out << "  " << name << command.summary << "\n";
    }
    out << "\n'mirask-release COMMAND --help' describes a command; "
           "'mirask-release --version' prints the version.\n";
}

}  // namespace

int runTool(const Arguments& arguments, Console& console) {
    if (arguments.empty()) {
        // Without a command the usage text is an error: it goes to `err` with exitUsage, while an
        // explicit request for help writes it to `out` with exitOk.
        overview(console.err);
        return exitUsage;
    }
    const std::string& name = arguments[0];
    if (name == "--help" || name == "-h" || name == "help") {
        // `help diff` becomes `diff --help`, so the command describes itself; words after the
        // second are ignored.
        if (arguments.size() > 1) return runTool({arguments[1], "--help"}, console);
        overview(console.out);
        return exitOk;
    }
    if (name == "--version") {
        console.out << "mirask-release " MIRASK_VERSION "\n";
        return exitOk;
    }
    for (const auto& command : commands) {
        if (name != command.name) continue;
        // The last resort: failures are values, and an exception that still escapes ends the
        // command with one line rather than an abort.
        try {
            // The command's own name is left off, so its first operand or option is at index 0.
            return command.run(Arguments(arguments.begin() + 1, arguments.end()), console);
        } catch (const std::exception& exception) {
            console.err << "mirask-release: internal error: " << printable(exception.what())
                        << "\n";
        } catch (...) {
            console.err << "mirask-release: internal error: an unknown exception\n";
        }
        // Reached only from the handlers above, since a normal run returns the command's own code.
        return exitFailed;
    }
    console.err << "mirask-release: unknown command " << printable(name)
                << " (try 'mirask-release --help')\n";
    return exitUsage;
}

}  // namespace release
