// Release stores and the manifests in them: the store's layout (manifest.txt, releases/N.txt,
// files/<sha256>), reading a manifest from a store folder, a manifest file or a base URL, small
// texts written durably, and the number formats of the tool's messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "launcher/file_ops.h"
#include "update/manifest.h"
#include "update/store_names.h"

namespace release {

using update::store::manifestName;

// indexes/<sha256>: the chunk index of each large content, for deltas.
using update::store::indexesFolder;

// The name of the lock file at the top of a store.
inline constexpr const char* lockFileName = "mirask-release.lock";

// A lock on a store, held by one process at a time and released when the object goes (or the
// process dies). The lock file stays in the store.
class StoreLock {
  public:
    // False at once, with "STORE is in use by another publish or prune", when someone holds it.
    bool acquire(const std::filesystem::path& store, std::string& error);
    // The same for a reader that changes nothing: shares the lock with other readers, and
    // neither creates nor writes the lock file, so a read-only store can be read. True without
    // a lock when the store has no lock file.
    bool acquireShared(const std::filesystem::path& store, std::string& error);

  private:
    bool acquire(const std::filesystem::path& store, FileLock::Mode mode, std::string& error);
    FileLock lock;
};

// 64 lowercase hexadecimal digits: the only names prune ever deletes, beside patch names.
bool isContentName(const std::string& name);

// "<old>-<new>", two content names that differ: the name of a patch in patches/. `oldSha256`
// and `newSha256`, when given, receive them.
bool isPatchName(const std::string& name, std::string* oldSha256 = nullptr,
                 std::string* newSha256 = nullptr);

// Starts with "http://" or "https://" (any letter case).
bool isUrl(const std::string& text);

// `text` with every control character shown as an escape ("\n", "\x1b"), so that a file name
// can neither break a message into lines nor send commands to the terminal. Messages pass
// every name through it.
std::string printable(const std::string& text);

// Where the contents of the release that `source` names lie: a store folder or a base URL is
// itself the store; a manifest named directly (a file or a URL ending in ".txt") belongs to the
// store it lies in: the folder above releases/ for releases/N.txt, else its own folder. Ends in
// "/" for a URL.
std::string storeRootOf(const std::string& source);

// Empty when `text` names a folder (a link to a folder counts); else "TEXT does not exist" or
// "TEXT is not a folder".
std::string folderProblem(const std::string& text);

// Empty when the folder `text` names exists or nothing stands where it would be made; else
// "cannot make the folder TEXT: PATH is in the way (it is not a folder)", naming the path
// (TEXT itself or a folder above it) that is something else.
std::string folderBlocked(const std::string& text);

// Makes the folder `text` names and every missing folder above it. False with folderBlocked's
// line, or one that names the folder that could not be made and why.
bool makeFolders(const std::string& text, std::string& error);

// A text that publish wrote whole: empty or ending in a line end. A manifest cut at any other
// byte still may parse, so this is the one sign of a cut that the text itself carries.
inline bool endsWithLineEnd(const std::string& text) { return text.empty() || text.back() == '\n'; }

// `url` ending in "/".
std::string withSlash(std::string url);

// "1 file", "2 files".
std::string countText(std::uint64_t count, const std::string& noun);
// "512 bytes"; from 1 KiB on with a rounded figure: "5368709120 bytes (5.0 GiB)".
std::string bytesText(std::uint64_t bytes);
// "5.0 GiB", "12 B".
std::string shortBytes(std::uint64_t bytes);

// The whole file when it has at most `limit` bytes.
bool readText(const std::filesystem::path& path, std::uint64_t limit, std::string& text,
              std::string& error);

// Replaces `target` by `text` through `temporary`, durably (see replaceFile).
bool writeText(const std::filesystem::path& target, const std::filesystem::path& temporary,
               const std::string& text, std::string& error);

// The text of the manifest that `source` names: a base URL (its manifest.txt; a URL ending in
// ".txt" is taken as the manifest itself), a store folder (its manifest.txt) or a manifest
// file. `label` names what was read, for messages. Like the launcher, refuses a text of
// update::manifestLimit bytes or more.
bool fetchManifestText(const std::string& source, std::string& label, std::string& text,
                       std::string& error);

// The same, parsed: "LABEL is not a valid manifest (see mirask-release lint)" when it is not.
bool loadManifest(const std::string& source, update::Manifest& manifest, std::string& label,
                  std::string& error);

}  // namespace release
