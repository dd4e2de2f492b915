// The binary patches a run may take: the release's list (patchlists/<sha256 of its manifest
// text>), narrowed to the patches that start from a content the record vouched for before the run
// marked it. Fetched once per run; a list that is missing offers nothing, and one that breaks its
// rules is put aside whole with a notice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher/update_run.h"

class PatchOffers {
  public:
    struct Offer {
        std::string oldSha256;
        std::uint64_t oldSize = 0;
        std::uint64_t size = 0;  // of the patch
        std::string source;      // the installed file that holds the old content
    };

    // Before the record is marked: what it vouches for, and the release's text as the server sent
    // it.
    void remember(const std::string& releaseText);
    // Fetches the list of the release remembered and keeps, for each of `items`, the one offer
    // from a content the record vouched for: at the file's own path first, else at any other.
    // `notice` says why a list was put aside.
    void load(const std::string& baseUrl, const std::vector<FetchItem>& items,
              const std::function<void(const std::string&)>& notice);
    // The offer for the new file at `path`, or none.
    const Offer* find(const std::string& path) const;

  private:
    std::string listName;                      // patchlists/<sha256>; empty: nothing remembered
    std::map<std::string, update::File> held;  // what the record vouched for, by path
    std::map<std::string, Offer> offers;       // by new file's path
};
