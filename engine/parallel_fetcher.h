// The fetcher of `sync` and of the launcher's fast build: several files of a plan downloaded and
// verified at once over reused connections (one client session for all of the run's requests,
// launcher/http.h), each moved into place in the plan's order by the update run, with the disk
// flushed once per batch of moves instead of once per file.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/update_engine.h"
#include "launcher/update_run.h"

// How many files past the one being moved the fetcher for `jobs` may download.
inline std::size_t parallelFetcherAhead(unsigned jobs) {
    return std::max<std::size_t>(64, 8 * std::size_t{jobs});
}

// The fetcher for `jobs` downloads at once (1: still over reused connections). Large files come
// by delta from installed ones where the store has their chunk index, and large downloads that a
// kill or a cut left are resumed (engine/update_engine.h); `removed` as MakeFetcher has it.
// Asked for progress, it reports the bytes it downloads (a DownloadCount) from a thread of its
// own, paced as Frontend::progress says, and once more from finish().
std::unique_ptr<Fetcher> makeParallelFetcher(const std::string& baseUrl,
                                             const std::vector<FetchItem>& items,
                                             const std::vector<std::string>& removed, unsigned jobs,
                                             const EngineOptions& engine = {});
