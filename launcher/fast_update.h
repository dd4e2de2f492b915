// The update run of the launcher's opt-in fast build (MIRASK_FAST_UPDATE): the one update run of
// update_run.h, with the engine of `mirask-release sync` behind its seams. The window calls it on
// its worker; the default build never links it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "launcher/update_run.h"

// Downloads the fast build runs at once.
inline constexpr unsigned fastDownloads = 8;

// The options of the fast build's run: up to `fastDownloads` files at once through one client
// session, large files by delta from the installed ones or resumed from what a stopped run left,
// the files in place recorded as the run goes (a window closed mid-update loses little), and,
// before the first download, the disk-space check, whose text names the install folder as
// shownFolder() gives it. `fallbackWait` and `check` (the signed releases of a build with keys)
// as RunOptions has them.
RunOptions fastRunOptions(std::chrono::milliseconds fallbackWait,
                          std::shared_ptr<ManifestCheck> check);

// The install folder as the player knows it, for a status text: `folder` without its trailing
// separator. The run widens its texts one byte to one character, so each character beyond that
// range, which no byte could give back, is shown as '?'.
std::string shownFolder();
