/*
 * Picks, for each file to fetch, at most one binary patch that starts from content the installed
 * record lists. remember() has to run first: it derives the list's name from the release text and
 * copies the record's files. load() spends that name on its one request, so calling it again
 * without a new remember() only empties the offers. find() answers from what load() kept.
 */
#include "engine/patch_offers.h"

#include "launcher/http.h"
#include "launcher/local_files.h"
#include "launcher/sha256.h"
#include "update/patch_list.h"
#include "update/store_names.h"

void PatchOffers::remember(const std::string& releaseText) {
    listName = update::store::patchListName(sha256Of(releaseText));
    update::Manifest record;
    held.clear();
    // A record that does not parse leaves `held` empty, and load() then returns before any
    // request.
    if (update::parse(readFile(folder + widen("launcher-manifest.txt")), record)) {
        held = std::move(record.files);
    }
}

void PatchOffers::load(const std::string& baseUrl, const std::vector<FetchItem>& items,
                       const std::function<void(const std::string&)>& notice) {
    offers.clear();
    if (listName.empty() || items.empty() || held.empty()) return;
    const std::string url = baseUrl + listName;
    listName.clear();
    std::string text, error;
    if (!httpGet(
            url,
            [&](const char* bytes, std::uint64_t count) {
                // A text that reaches patchListLimit exactly is refused too.
                text.append(bytes, count);
                return text.size() < update::patchListLimit;
            },
            error)) {
        // A release without patches has no list; any other failure loses only the patches.
        if (notice && !error.ends_with(" answered 404")) {
            notice(error + "; no patches this time");
        }
        return;
    }
    std::vector<update::PatchOffer> list;
    if (!update::parsePatchList(text, list)) {
        if (notice) notice(url + " is not a patch list this launcher can read; no patches");
        return;
    }
    std::map<std::string, std::string> pathOfContent;  // a held path for each content held
    // Where two paths hold the same content, the first in path order stays.
    for (const auto& [path, file] : held) pathOfContent.try_emplace(file.sha256, path);
    std::multimap<std::string, const update::PatchOffer*> toContent;  // by new content
    for (const auto& offer : list) {
        // The pointers lead into `list`, which must not change until the choice is made.
        if (pathOfContent.contains(offer.oldSha256)) toContent.emplace(offer.newSha256, &offer);
    }
    for (const FetchItem& item : items) {
        const auto own = held.find(item.path);
        const update::PatchOffer* chosen = nullptr;
        const auto [first, end] = toContent.equal_range(item.file.sha256);
        for (auto at = first; at != end; ++at) {
            // A patch no smaller than the file is worth nothing.
            if (at->second->size >= item.file.size) continue;
            // Without a match at the item's own path the last fitting offer wins, not the
            // smallest: for a 100-byte file, patches of 120, 30 and 40 bytes leave the 40.
            chosen = at->second;
            if (own != held.end() && own->second.sha256 == chosen->oldSha256) break;
        }
        if (!chosen) continue;
        const std::string& source = own != held.end() && own->second.sha256 == chosen->oldSha256
                                        ? item.path
                                        : pathOfContent.at(chosen->oldSha256);
        offers[item.path] = {chosen->oldSha256, held.at(source).size, chosen->size, source};
    }
}

const PatchOffers::Offer* PatchOffers::find(const std::string& path) const {
    const auto offer = offers.find(path);
    // The pointer holds until the next load() clears the map.
    return offer == offers.end() ? nullptr : &offer->second;
}
