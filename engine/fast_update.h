// The update run of the launcher's opt-in fast build (MIRASK_FAST_UPDATE): the one update run of
// update_run.h, with the engine of `mirask-release sync` behind its seams; sync builds its own
// run's options here too. The window calls it on its worker; the default build cannot link it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/update_engine.h"
#include "launcher/update_run.h"

// Downloads the fast build runs at once.
inline constexpr unsigned fastDownloads = 8;

// The install folder as the player knows it, for a status text: `folder` without its trailing
// separator. The run widens its texts one byte to one character, so each character beyond that
// range, which no byte could give back, is shown as '?'.
std::string shownFolder();

// What tells the engine's runs apart: the fast build's and sync's.
struct EngineRunSettings {
    std::chrono::milliseconds fallbackWait{0};
    std::shared_ptr<ManifestCheck> check;  // as RunOptions has it
    unsigned downloads = fastDownloads;    // at once
    EngineOptions engine;                  // the rate limit and the notices of falling back
    // The install folder as the user knows it, for the disk-space check's text; asked at each
    // check.
    std::function<std::string()> where = shownFolder;
    std::chrono::milliseconds recordProgressEvery = std::chrono::milliseconds::max();
    bool rewriteSameRecord = true;
};

// The options of a run through the engine: `downloads` files at once through one client
// session, large files by delta from the installed ones or resumed from what a stopped run left,
// the files in place recorded as the run goes, and, before the first download, the disk-space
// check.
RunOptions engineRunOptions(EngineRunSettings settings);

// The options of the fast build's run: engineRunOptions() with `fallbackWait` and `check` (the
// signed releases of a build with keys) as RunOptions has them, `fastDownloads` at once, and the
// disk-space check's text naming the install folder as shownFolder() gives it.
RunOptions fastRunOptions(std::chrono::milliseconds fallbackWait,
                          std::shared_ptr<ManifestCheck> check);
