#include "release/arguments.h"
#include "release/store.h"
#include "update/plan.h"

namespace release {
namespace {

const CommandInfo info{
    "diff",
    "OLD NEW [--list]",
    "Shows what a player who has OLD installed downloads to reach NEW.",
    "OLD and NEW are each a manifest file, a store folder (its manifest.txt) or a base URL (its\n"
    "manifest.txt; a URL ending in .txt is the manifest itself). The launcher's own update plan\n"
    "decides, with every file of OLD taken as installed intact.\n"
    "\n"
    "options:\n"
    "  --list  also print each file to download (with its size) and each file to delete\n"
    "\n"
    "exit: 0 shown, 1 a manifest could not be read, 2 usage\n",
    {"--list"},
    {},
    2,
    2};

}  // namespace

int diffCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    update::Manifest before, after;
    std::string oldLabel, newLabel, error;
    if (!loadManifest(line.operands[0], before, oldLabel, error) ||
        !loadManifest(line.operands[1], after, newLabel, error)) {
        console.err << printable(error) << "\n";
        return exitFailed;
    }
    const update::Plan plan =
        update::plan(before, after, [](const std::string&, std::uint64_t) { return true; });
    std::uint64_t bytes = 0;
    for (const auto& path : plan.fetch) bytes += after.files.at(path).size;
    if (line.has("--list")) {
        for (const auto& path : plan.fetch) {
            console.out << "download " << path << " (" << bytesText(after.files.at(path).size)
                        << ")\n";
        }
        for (const auto& path : plan.remove) console.out << "delete " << path << "\n";
    }
    console.out << "version " << before.version << " to " << after.version << ": download "
                << countText(plan.fetch.size(), "file") << ", " << bytesText(bytes) << "; delete "
                << countText(plan.remove.size(), "file") << "\n";
    return exitOk;
}

}  // namespace release
