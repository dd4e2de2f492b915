#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/sha256.h"
#include "release/arguments.h"
#include "release/store.h"
#include "update/chunks.h"
#include "update/patch_list.h"
#include "update/plan.h"
#include "update/store_names.h"

namespace release {
namespace {

const CommandInfo info{
    "diff",
    "OLD NEW [--list]",
    "Shows what a player who has OLD installed downloads to reach NEW.",
    "OLD and NEW are each a manifest file, a store folder (its manifest.txt) or a base URL (its\n"
    "manifest.txt; a URL ending in .txt is the manifest itself). The launcher's own update plan\n"
    "decides, with every file of OLD taken as installed intact. Where the stores hold chunk\n"
    "indexes (indexes/), the bytes a player fetches by delta are shown beside the whole files:\n"
    "the new index and the chunks that neither the old file at the same path nor a large file\n"
    "the release deletes holds. Where NEW's store lists patches for its release\n"
    "(patchlists/), a file that one turns from its OLD content comes by patch, as sync takes it.\n"
    "\n"
    "options:\n"
    "  --list  also print each file to download (with its size) and each file to delete\n"
    "\n"
    "exit: 0 shown, 1 a manifest could not be read, 2 usage\n",
    {"--list"},
    {},
    2,
    2};

// The chunk index of the content `file` in the store at `root` (a folder or a base URL), with
// the size of its text; none when the store has none or it does not read.
std::optional<std::pair<update::ChunkIndex, std::uint64_t>> indexOf(const std::string& root,
                                                                    const update::File& file) {
    if (file.size < update::indexedSize) return std::nullopt;
    const std::uint64_t limit = update::indexLimit(file.size);
    const std::string name = std::string(indexesFolder) + "/" + file.sha256;
    std::string text, error;
    bool read;
    if (isUrl(root)) {
        read = httpGet(
            root + name,
            [&](const char* bytes, std::uint64_t count) {
                text.append(bytes, count);
                return text.size() <= limit;
            },
            error);
    } else {
        const auto path = pathFromUtf8(root) / indexesFolder / file.sha256;
        read = fileStatus(path).kind == Kind::file && readText(path, limit, text, error);
    }
    update::ChunkIndex index;
    if (!read || !update::parseIndex(text, file.size, index)) return std::nullopt;
    return std::make_pair(std::move(index), text.size());
}

// The text at `name` below the store at `root` (a folder or a base URL), when it has at most
// `limit` bytes.
bool readFromStore(const std::string& root, const std::string& name, std::uint64_t limit,
                   std::string& text) {
    std::string error;
    if (!isUrl(root)) {
        const auto path = pathFromUtf8(root) / pathFromUtf8(name);
        return fileStatus(path).kind == Kind::file && readText(path, limit, text, error);
    }
    return httpGet(
        root + name,
        [&](const char* bytes, std::uint64_t count) {
            text.append(bytes, count);
            return text.size() <= limit;
        },
        error);
}

// The size of each patch the release `after` offers, by (old, new) content; none when its store
// lists none or the list does not read.
std::map<std::pair<std::string, std::string>, std::uint64_t> patchesOf(
    const std::string& root, const update::Manifest& after) {
    std::string text;
    std::vector<update::PatchOffer> offers;
    std::map<std::pair<std::string, std::string>, std::uint64_t> sizes;
    if (readFromStore(root, update::store::patchListName(sha256Of(update::write(after))),
                      update::patchListLimit - 1, text) &&
        update::parsePatchList(text, offers)) {
        for (const auto& offer : offers) sizes[{offer.oldSha256, offer.newSha256}] = offer.size;
    }
    return sizes;
}

// What a delta of `path` costs: its index and the chunks no source holds. None when it has no
// index.
std::optional<std::uint64_t> deltaBytes(const std::string& path, const update::Manifest& before,
                                        const update::Manifest& after,
                                        const std::vector<std::string>& removed,
                                        const std::string& oldRoot, const std::string& newRoot) {
    const auto index = indexOf(newRoot, after.files.at(path));
    if (!index) return std::nullopt;
    std::set<std::pair<std::uint64_t, std::uint32_t>> held;
    std::vector<std::string> sources{path};
    for (const auto& gone : removed) {
        if (gone != path) sources.push_back(gone);
    }
    for (const auto& source : sources) {
        auto installed = before.files.find(source);
        if (installed == before.files.end()) continue;
        const auto old = indexOf(oldRoot, installed->second);
        if (!old || old->first.parameters != index->first.parameters) continue;
        for (const auto& chunk : old->first.chunks) held.emplace(chunk.hash, chunk.size);
    }
    std::uint64_t bytes = index->second;
    for (const auto& chunk : index->first.chunks) {
        if (!held.contains({chunk.hash, chunk.size})) bytes += chunk.size;
    }
    return bytes;
}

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
    const std::string oldRoot = storeRootOf(line.operands[0]);
    const std::string newRoot = storeRootOf(line.operands[1]);
    const auto patches = patchesOf(newRoot, after);
    std::uint64_t bytes = 0, byDelta = 0;
    bool anyDelta = false, anyPatch = false;
    std::map<std::string, std::optional<std::uint64_t>> deltas, byPatch;
    for (const auto& path : plan.fetch) {
        const update::File& file = after.files.at(path);
        bytes += file.size;
        if (auto old = before.files.find(path); old != before.files.end()) {
            if (auto patch = patches.find({old->second.sha256, file.sha256});
                patch != patches.end() && patch->second < file.size) {
                byPatch[path] = patch->second;
            }
        }
        if (byPatch[path]) {
            anyPatch = true;
            byDelta += *byPatch[path];
            continue;
        }
        deltas[path] = deltaBytes(path, before, after, plan.remove, oldRoot, newRoot);
        anyDelta = anyDelta || deltas[path].has_value();
        byDelta += deltas[path] ? std::min(*deltas[path], file.size) : file.size;
    }
    if (line.has("--list")) {
        for (const auto& path : plan.fetch) {
            console.out << "download " << path << " (" << bytesText(after.files.at(path).size);
            if (byPatch[path]) console.out << "; by patch " << bytesText(*byPatch[path]);
            if (deltas[path]) console.out << "; by delta " << bytesText(*deltas[path]);
            console.out << ")\n";
        }
        for (const auto& path : plan.remove) console.out << "delete " << path << "\n";
    }
    console.out << "version " << before.version << " to " << after.version << ": download "
                << countText(plan.fetch.size(), "file") << ", " << bytesText(bytes);
    if (anyDelta || anyPatch) {
        console.out << " whole, " << bytesText(byDelta) << " with "
                    << (anyPatch && anyDelta ? "patches and deltas"
                        : anyPatch           ? "patches"
                                             : "deltas");
    }
    console.out << "; delete " << countText(plan.remove.size(), "file") << "\n";
    return exitOk;
}

}  // namespace release
