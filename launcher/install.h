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

// True when the target now holds exactly `file` (size and digest); `error` is then untouched.
// On false the target is as it was, no PATH.part is left, and `error` is one of
// "cannot write PATH", a download text, "PATH arrived damaged",
// "close mirask first (PATH is in use)" or "cannot replace PATH"; `failure`, when given, is
// set to its kind: cannotWrite, downloadFailed, damaged, inUse or cannotReplace.
bool install(const std::string& baseUrl, const std::string& path, const update::File& file,
             std::string& error, Failure* failure = nullptr);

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

// True when PATH.part holds exactly `file`; on false no PATH.part is left (unless `keepCut` kept
// a cut one) and `error` and `failure` are as install() has them before the move.
bool download(const std::string& baseUrl, const std::string& path, const update::File& file,
              std::string& error, const Transfer& transfer = {}, Failure* failure = nullptr);

// How a verified PATH.part reaches the disk when it is moved over the target.
enum class Durability {
    eachFile,        // the content and the move are on disk before the call returns
    syncedByCaller,  // the caller made the content durable and syncs the folder afterwards
};

// Moves a verified PATH.part over the target; on false PATH.part is deleted and `error` is
// "close mirask first (PATH is in use)" or "cannot replace PATH" (`failure`: inUse or
// cannotReplace).
bool putInPlace(const std::string& path, Durability durability, std::string& error,
                Failure* failure = nullptr);
