// A store as push sees it: the objects it uploads, each with its rank in the upload order, and
// the temporary files an interrupted publish leaves behind, which nothing uploads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace release {

// Upload order: a later rank never goes up before every object of an earlier one is there.
enum class Rank { files, indexes, patches, patchLists, signatures, trust, releases, manifest };

struct StoreObject {
    std::string key;  // store-relative: "files/<sha256>", "releases/3.txt", "manifest.txt"
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string sha256;  // known from the name for files/; else filled in later
    Rank rank = Rank::files;
};

// True for the names of the store layout: manifest.txt, trust.txt, releases/N.txt,
// patches/<old>-<new>, and files/, indexes/, patchlists/ and signatures/ followed by 64
// lowercase hexadecimal digits.
bool isStoreKey(const std::string& key, Rank* rank = nullptr);

// Every object of `store` in upload order (by rank, then name). `leftovers` gets the
// store-relative paths of publish's temporary files ("files/staged-3.tmp"). False with an
// error when a folder cannot be listed.
bool storeObjects(const std::filesystem::path& store, std::vector<StoreObject>& objects,
                  std::vector<std::string>& leftovers, std::string& error);

// The temporary files of an interrupted publish in `store`, store-relative, with their sizes.
std::vector<std::pair<std::string, std::uint64_t>> publishLeftovers(
    const std::filesystem::path& store);

}  // namespace release
