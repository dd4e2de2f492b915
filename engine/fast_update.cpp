#include "engine/fast_update.h"

#include "engine/disk_space.h"
#include "engine/parallel_fetcher.h"
#include "engine/patch_offers.h"
#include "launcher/local_files.h"

std::string shownFolder() {
    std::wstring path = folder;
    if (!path.empty() && path.back() == pathSeparator) path.pop_back();
    std::string shown(path.size(), '?');
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] <= 0xFF) shown[i] = static_cast<char>(path[i]);
    }
    return shown;
}

RunOptions engineRunOptions(EngineRunSettings settings) {
    RunOptions options;
    options.fallbackWait = settings.fallbackWait;
    options.check = std::move(settings.check);
    // What the record vouched for is known before it is marked, the list's address after.
    auto patches = std::make_shared<PatchOffers>();
    options.makeFetcher = [downloads = settings.downloads, engine = settings.engine, patches](
                              const std::string& baseUrl, const std::vector<FetchItem>& items,
                              const std::vector<std::string>& removed) {
        patches->load(baseUrl, items, engine.notice);
        EngineOptions withPatches = engine;
        withPatches.patches = patches.get();
        return makeParallelFetcher(baseUrl, items, removed, downloads, withPatches);
    };
    options.beforeChanges = [where = std::move(settings.where), patches](
                                const std::vector<FetchItem>& items, const std::string& releaseText,
                                std::string& error) {
        patches->remember(releaseText);
        return roomForDownloads(items, where(), error);
    };
    options.recordProgressEvery = settings.recordProgressEvery;
    options.rewriteSameRecord = settings.rewriteSameRecord;
    return options;
}

RunOptions fastRunOptions(std::chrono::milliseconds fallbackWait,
                          std::shared_ptr<ManifestCheck> check) {
    EngineRunSettings settings;
    settings.fallbackWait = fallbackWait;
    settings.check = std::move(check);
    // A player closes the window at any moment, and what was put in place since the last
    // record is fetched again: every two seconds bounds that to two seconds of downloads, while
    // a record (at most a manifest's 1 MiB, written whole and flushed with the moves before it)
    // every two seconds costs little beside them. sync, which nobody closes, takes five.
    settings.recordProgressEvery = std::chrono::seconds(2);
    return engineRunOptions(std::move(settings));
}
