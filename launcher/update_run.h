// The update run: settle what the server offers, bring the install folder (`folder`) up to it,
// record the result in launcher-manifest.txt and report. It reaches its front end only through
// two calls, so the window, the headless sync of the publisher's tool and the tests share it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "launcher/release_signature.h"

enum class Outcome {
    succeeded,                 // the folder holds the release: start the game
    updateFailed,              // a file could not be installed: do not start
    checkFailedGameInstalled,  // no usable release; the installed game can start
    checkFailedNothingInstalled,
};

// Whether the front end starts the game after this outcome.
inline bool startsGame(Outcome outcome) {
    return outcome == Outcome::succeeded || outcome == Outcome::checkFailedGameInstalled;
}

struct Frontend {
    std::function<void(const std::wstring& text)> status;  // each status text, in order
    std::function<void(Outcome)> finished;                 // exactly once, the last call
};

// One whole run against `baseUrl` (ending in "/"). `fallbackWait` is how long the check-failure
// text stays up before the installed game is started. With `keys` (a build with signing keys),
// the server's manifest must carry a valid, unexpired signature by one of them and a version not
// below the installed one; with none, no signature is fetched. Returns the outcome it reported.
Outcome updateFolder(const std::string& baseUrl, std::chrono::milliseconds fallbackWait,
                     const Frontend& frontend, const ReleaseKeys& keys = {});

// The server's manifest must stay below this many bytes.
inline constexpr std::uint64_t manifestLimit = 1048576;
