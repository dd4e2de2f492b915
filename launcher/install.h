// Verified installation of one file of a release: download its content by digest into
// PATH.part beside the target, hashing as the bytes arrive, check size and SHA-256, and only
// then move it over the target in one step. Runs on the update worker.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "launcher/file_ops.h"
#include "launcher/update_run.h"
#include "update/manifest.h"

// Failure::none when the target now holds exactly `file` (size and digest); `error` is then
// untouched. Otherwise the target is as it was, no PATH.part is left, and the failure and
// `error` are one of cannotWrite ("cannot write PATH"), downloadFailed (a download text),
// damaged ("PATH arrived damaged"), inUse ("close mirask first (PATH is in use)") or
// cannotReplace ("cannot replace PATH").
Failure install(const std::string& baseUrl, const std::string& path, const update::File& file,
                std::string& error);

// The two halves of install(), for a fetcher that downloads several files at once. Both are
// safe on any thread for different paths.

// How the bytes of a download are hashed and written.
enum class Overlap {
    none,          // each chunk hashed and written before the next one is received
    hashAndWrite,  // hashing and writing run on threads of their own beside the receiving
};

// How a download runs beyond the launcher's own way.
struct Transfer {
    const std::atomic<bool>* cancel = nullptr;  // setting it stops the transfer as the sink would
    Overlap overlap = Overlap::none;
    bool keepCut = false;  // a body that broke off leaves PATH.part as it is, to be resumed
    std::function<void(std::uint64_t bytes)> pace;  // called before each chunk passes on
    // Called with PATH.part after every 8 MiB received, so the disk can start on them.
    std::function<void(ExclusiveFile& part)> received;
};

// Failure::none when PATH.part holds exactly `file`; otherwise no PATH.part is left (unless
// `keepCut` kept a cut one), and the failure and `error` are as install() has them before the
// move.
Failure download(const std::string& baseUrl, const std::string& path, const update::File& file,
                 std::string& error, const Transfer& transfer = {});

// How a verified PATH.part reaches the disk when it is moved over the target.
enum class Durability {
    eachFile,        // the content and the move are on disk before the call returns
    syncedByCaller,  // the caller made the content durable and syncs the folder afterwards
};

// Moves a verified PATH.part over the target (Failure::none); otherwise PATH.part is deleted
// and the failure is inUse ("close mirask first (PATH is in use)") or cannotReplace
// ("cannot replace PATH"), its text in `error`.
Failure putInPlace(const std::string& path, Durability durability, std::string& error);
