#include "release/verify_patches.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/sha256.h"
#include "patch/patch_apply.h"
#include "release/parallel.h"
#include "release/store.h"
#include "update/patch_list.h"
#include "update/store_names.h"

namespace release {
namespace {

namespace fs = std::filesystem;
using update::store::contentName;

// A patch to read through, and what is known of it beforehand.
struct PatchJob {
    std::string oldSha256;
    std::string newSha256;
    std::string list;                         // the list that offers it, or empty
    std::optional<std::uint64_t> listedSize;  // as that list gives it
    std::optional<std::uint64_t> newSize;     // of its new content, where known
};

struct PatchOutcome {
    std::string problem;
    bool read = false;
    bool applied = false;
    std::uint64_t bytes = 0;
};

enum class Fetch { whole, missing, stopped, failed };

// Streams the store's file `name` (store-relative) to `take` until it returns false.
Fetch streamFile(const PatchCheckRequest& request, const std::string& name,
                 const std::function<bool(const char*, std::size_t)>& take, std::string& error) {
    if (request.remote) {
        const std::string url = request.root + name;
        bool stopped = false;
        const Sink sink = [&](const char* bytes, std::uint64_t count) {
            stopped = !take(bytes, static_cast<std::size_t>(count));
            return !stopped;
        };
        if (httpGet(url, sink, error)) return Fetch::whole;
        if (stopped) return Fetch::stopped;
        return error == url + " answered 404" ? Fetch::missing : Fetch::failed;
    }
    const fs::path path = pathFromUtf8(request.root) / pathFromUtf8(name);
    const FileStatus status = fileStatus(path);
    if (status.kind == Kind::missing) return Fetch::missing;
    if (status.kind != Kind::file) {
        error = utf8(path) + " is not a regular file";
        return Fetch::failed;
    }
    FileReader reader;
    if (!reader.open(path, &error)) return Fetch::failed;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::size_t count = 0;
        if (!reader.read(buffer.data(), buffer.size(), count, &error)) return Fetch::failed;
        if (count == 0) return Fetch::whole;
        if (!take(buffer.data(), count)) return Fetch::stopped;
    }
}

// Whether the store holds files/<sha256>; one that cannot be looked at counts as held, so that a
// patch missing beside it is reported.
bool holds(const PatchCheckRequest& request, const std::string& sha256) {
    if (!request.remote) {
        return fileStatus(pathFromUtf8(request.root) / pathFromUtf8(contentName(sha256))).kind !=
               Kind::missing;
    }
    std::string ignored;
    return streamFile(
               request, contentName(sha256), [](const char*, std::size_t) { return false; },
               ignored) != Fetch::missing;
}

std::string hex(const patch::Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::uint64_t littleEndian(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The contents a whole header of this format names; false for bytes that are not one, which
// the decoder then refuses with its own words.
bool headerContents(const std::string& head, patch::Contents& contents) {
    if (head.size() < patch::headerSize ||
        std::memcmp(head.data(), patch::magic, sizeof patch::magic) != 0 ||
        littleEndian(head, 8, 4) != patch::version) {
        return false;
    }
    contents.oldSize = littleEndian(head, 12, 8);
    contents.newSize = littleEndian(head, 20, 8);
    std::memcpy(contents.oldSha256.data(), head.data() + 28, 32);
    std::memcpy(contents.newSha256.data(), head.data() + 60, 32);
    return true;
}

// The old content of a patch, for a deep check: held in memory from a URL, read in place from a
// store folder. Empty when the store no longer holds it.
class OldContent {
  public:
    // Without a deep check: only the size of a store folder's content, which costs nothing.
    void measure(const PatchCheckRequest& request, const std::string& sha256) {
        if (request.remote) return;
        const FileStatus status =
            fileStatus(pathFromUtf8(request.root) / pathFromUtf8(contentName(sha256)));
        measured = status.kind == Kind::file;
        size = status.size;
    }
    // False with why when the content is there but not whole.
    bool load(const PatchCheckRequest& request, const std::string& sha256, std::string& why) {
        const std::string name = contentName(sha256);
        std::string digest, error;
        if (request.remote) {
            Sha256 hash;
            const Fetch fetched = streamFile(
                request, name,
                [&](const char* bytes, std::size_t count) {
                    hash.add(bytes, count);
                    memory.append(bytes, count);
                    return memory.size() < patch::maxContentSize;
                },
                error);
            if (fetched == Fetch::missing) return true;
            if (fetched == Fetch::failed) {
                why = error;
                return false;
            }
            digest = fetched == Fetch::whole ? hash.hex() : "";
            size = memory.size();
        } else {
            const fs::path path = pathFromUtf8(request.root) / pathFromUtf8(name);
            if (fileStatus(path).kind == Kind::missing) return true;
            if (!hashFile(path, digest, size, error) || !reader.open(path, &error)) {
                why = error;
                return false;
            }
            local = true;
        }
        if (digest != sha256) {
            why = name + " holds other bytes than its name says";
            return false;
        }
        held = measured = true;
        return true;
    }
    bool isHeld() const { return held; }
    bool isMeasured() const { return measured; }
    std::uint64_t bytes() const { return size; }
    bool read(std::uint64_t offset, char* bytes, std::size_t count) {
        if (!local) {
            std::memcpy(bytes, memory.data() + offset, count);
            return true;
        }
        if (!reader.seek(offset)) return false;
        while (count > 0) {
            std::size_t got = 0;
            if (!reader.read(bytes, count, got) || got == 0) return false;
            bytes += got;
            count -= got;
        }
        return true;
    }

  private:
    bool held = false;
    bool measured = false;
    bool local = false;
    std::uint64_t size = 0;
    std::string memory;
    FileReader reader;
};

// Reads one patch through the decoder; with a deep request, applies it to its old content.
PatchOutcome checkPatch(const PatchCheckRequest& request, const PatchJob& job,
                        std::atomic<std::uint64_t>& progress) {
    PatchOutcome outcome;
    const std::string name = update::store::patchName(job.oldSha256, job.newSha256);
    OldContent old;
    if (std::string why; request.deep && !old.load(request, job.oldSha256, why)) {
        outcome.problem = "not applied: " + name + " (" + why + ")";
        return outcome;
    }
    if (!request.deep) old.measure(request, job.oldSha256);
    Sha256 made;
    std::unique_ptr<patch::PatchApplier> applier;
    std::string head, problem;
    bool tooLong = false;
    // Once the header is in (or the patch ended before it): the decoder, for the contents it
    // names, which must be those of its name and of the store.
    auto start = [&] {
        patch::Contents contents;
        if (headerContents(head, contents)) {
            const std::string from = hex(contents.oldSha256), to = hex(contents.newSha256);
            if (from != job.oldSha256 || to != job.newSha256) {
                problem = "damaged: " + name + " (its header names the patch from " + from +
                          " to " + to + ")";
                return false;
            }
            if (job.newSize && *job.newSize != contents.newSize) {
                problem = "damaged: " + name + " (it makes " + bytesText(contents.newSize) +
                          ", not the " + bytesText(*job.newSize) + " of " +
                          contentName(job.newSha256) + ")";
                return false;
            }
            if (old.isMeasured() && old.bytes() != contents.oldSize) {
                problem = "damaged: " + name + " (it applies to " + bytesText(contents.oldSize) +
                          ", " + contentName(job.oldSha256) + " has " + bytesText(old.bytes()) +
                          ")";
                return false;
            }
        }
        applier = std::make_unique<patch::PatchApplier>(
            contents,
            [&](std::uint64_t offset, char* bytes, std::size_t count) {
                if (old.isHeld()) return old.read(offset, bytes, count);
                std::memset(bytes, 0, count);  // only the patch's own bounds are judged
                return true;
            },
            [&](const char* bytes, std::size_t count) {
                if (old.isHeld()) made.add(bytes, count);
                return true;
            });
        return applier->add(head.data(), head.size());
    };
    std::string error;
    const Fetch fetched = streamFile(
        request, name,
        [&](const char* bytes, std::size_t count) {
            outcome.bytes += count;
            progress += count;
            if (job.listedSize && outcome.bytes > *job.listedSize) {
                tooLong = true;
                return false;
            }
            if (!applier) {
                const std::size_t take = std::min(count, patch::headerSize - head.size());
                head.append(bytes, take);
                bytes += take;
                count -= take;
                if (head.size() < patch::headerSize) return true;
                if (!start()) return false;
            }
            return applier->add(bytes, count);
        },
        error);
    const std::string offer = job.list.empty() ? "" : " (offered by " + job.list + ")";
    if (fetched == Fetch::missing) {
        // Gone with its old content, as prune leaves it: a player holding that falls back.
        if (!job.list.empty() && holds(request, job.oldSha256)) {
            outcome.problem = "missing: " + name + offer;
        }
        return outcome;
    }
    if (fetched == Fetch::failed) {
        outcome.problem = "unreadable: " + name + " (" + error + ")";
        return outcome;
    }
    outcome.read = true;
    if (tooLong) {
        outcome.problem = "damaged: " + name + " (longer than the " + bytesText(*job.listedSize) +
                          " " + job.list + " lists)";
    } else if (!problem.empty()) {
        outcome.problem = problem;
    } else if (job.listedSize && outcome.bytes != *job.listedSize) {
        outcome.problem = "damaged: " + name + " (it has " + bytesText(outcome.bytes) + ", " +
                          job.list + " lists " + bytesText(*job.listedSize) + ")";
    } else if (!applier && !start() && !problem.empty()) {
        outcome.problem = problem;  // a header that names other contents, and nothing after it
    } else if (!applier->finish()) {
        outcome.problem = "damaged: " + name + " (" + applier->error() + ")";
    } else if (old.isHeld()) {
        outcome.applied = true;
        if (const std::string digest = made.hex(); digest != job.newSha256) {
            outcome.problem = "damaged: " + name + " (applied to " + contentName(job.oldSha256) +
                              ", it makes other bytes: SHA-256 " + digest + ")";
        }
    }
    return outcome;
}

// Reads a patch list of the store; false with a problem's line when it is there but unusable,
// true with `found` false when it is not there.
bool readList(const PatchCheckRequest& request, const std::string& name,
              std::vector<update::PatchOffer>& offers, bool& found, std::string& problem) {
    std::string text, error;
    const Fetch fetched = streamFile(
        request, name,
        [&](const char* bytes, std::size_t count) {
            text.append(bytes, count);
            return text.size() < update::patchListLimit;
        },
        error);
    found = fetched != Fetch::missing;
    if (!found) return true;
    if (fetched == Fetch::failed) {
        problem = "unreadable: " + name + " (" + error + ")";
        return false;
    }
    if (!update::parsePatchList(text, offers)) {
        problem = "damaged: " + name + " (not a valid patch list)";
        return false;
    }
    return true;
}

// The entries of the store folder's `folder`, by name; a problem's line when it cannot be read.
std::vector<FolderEntry> sortedEntries(const fs::path& root, const std::string& folder,
                                       std::vector<std::string>& problems) {
    std::vector<FolderEntry> entries;
    std::string error;
    if (fileStatus(root / folder).kind != Kind::missing &&
        !listFolder(root / folder, entries, &error)) {
        problems.push_back("unreadable: " + folder + "/ (" + error + ")");
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

// The lists of a store folder but `ownList`: each must read and offer patches that are there
// with the size it gives (or gone with their old content). They are read whole with the rest of
// patches/.
void checkOtherLists(const PatchCheckRequest& request, const std::string& ownList,
                     std::vector<std::string>& problems) {
    const fs::path root = pathFromUtf8(request.root);
    const std::string folder = update::store::patchListsFolder;
    for (const auto& entry : sortedEntries(root, folder, problems)) {
        const std::string name = folder + "/" + entry.name;
        std::vector<update::PatchOffer> offers;
        bool found = false;
        std::string problem;
        if (!isContentName(entry.name) || name == ownList) continue;
        if (!readList(request, name, offers, found, problem)) {
            problems.push_back(problem);
            continue;
        }
        for (const auto& offer : offers) {
            const std::string patch = update::store::patchName(offer.oldSha256, offer.newSha256);
            const FileStatus status = fileStatus(root / pathFromUtf8(patch));
            if (status.kind == Kind::missing) {
                if (holds(request, offer.oldSha256)) {
                    problems.push_back("missing: " + patch + " (offered by " + name + ")");
                }
            } else if (status.size != offer.size) {
                problems.push_back("damaged: " + patch + " (it has " + bytesText(status.size) +
                                   ", " + name + " lists " + bytesText(offer.size) + ")");
            }
        }
    }
}

// The patches of a store folder that no job reads yet.
void addUnlistedPatches(const PatchCheckRequest& request, std::set<std::string>& queued,
                        std::vector<PatchJob>& jobs, std::vector<std::string>& problems) {
    const fs::path root = pathFromUtf8(request.root);
    const std::string folder = update::store::patchesFolder;
    for (const auto& entry : sortedEntries(root, folder, problems)) {
        PatchJob job;
        if (!isPatchName(entry.name, &job.oldSha256, &job.newSha256) ||
            !queued.insert(folder + "/" + entry.name).second) {
            continue;
        }
        const FileStatus made = fileStatus(root / pathFromUtf8(contentName(job.newSha256)));
        if (made.kind == Kind::file) job.newSize = made.size;
        jobs.push_back(std::move(job));
    }
}

}  // namespace

PatchesChecked checkPatches(const PatchCheckRequest& request, Console& console) {
    PatchesChecked checked;
    std::vector<PatchJob> jobs;
    std::set<std::string> queued;                // patch names
    std::map<std::string, std::uint64_t> sizes;  // the release's contents
    for (const auto& [path, file] : request.manifest->files) sizes[file.sha256] = file.size;

    const std::string ownList = update::store::patchListName(sha256Of(request.manifestText));
    std::vector<update::PatchOffer> offers;
    std::string problem;
    if (!readList(request, ownList, offers, checked.listed, problem)) {
        checked.problems.push_back(problem);
    }
    checked.offered = offers.size();
    for (const auto& offer : offers) {
        const auto size = sizes.find(offer.newSha256);
        if (size == sizes.end()) {
            checked.problems.push_back("damaged: " + ownList + " (it offers a patch to " +
                                       contentName(offer.newSha256) +
                                       ", which the release does not list)");
            continue;
        }
        jobs.push_back({offer.oldSha256, offer.newSha256, ownList, offer.size, size->second});
        queued.insert(update::store::patchName(offer.oldSha256, offer.newSha256));
    }
    // A store folder shows all it holds.
    if (!request.remote) {
        checkOtherLists(request, ownList, checked.problems);
        addUnlistedPatches(request, queued, jobs, checked.problems);
    }

    std::vector<PatchOutcome> outcomes(jobs.size());
    Progress progress;
    std::uint64_t total = 0;
    for (const auto& job : jobs) total += job.listedSize.value_or(0);
    ProgressLine line(console, "patches", jobs.size(), total);
    // A deep check over HTTP holds each old content in memory: one at a time.
    const unsigned threads = !request.remote ? workerCount()
                             : request.deep  ? 1u
                                             : std::max(4u, workerCount());
    if (!jobs.empty()) {
        parallelFor(
            jobs.size(), threads,
            [&](std::size_t i) {
                outcomes[i] = checkPatch(request, jobs[i], progress.bytes);
                ++progress.files;
            },
            [&] { line.show(progress); });
    }
    line.finish();
    for (const auto& outcome : outcomes) {
        if (!outcome.problem.empty()) checked.problems.push_back(outcome.problem);
        checked.checked += outcome.read;
        checked.applied += outcome.applied;
        checked.bytes += outcome.bytes;
    }
    return checked;
}

}  // namespace release
