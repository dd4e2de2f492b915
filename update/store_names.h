// The names of a release store below its base URL or folder, in one place: what publish writes,
// what serve, push and prune rank and keep, and what the launcher and the engine fetch.
//
//   manifest.txt           the current release
//   releases/<N>.txt       the manifest of each release published
//   files/<sha256>         each content, named by its digest (immutable once uploaded)
//   indexes/<sha256>       the chunk index of a large content (immutable once uploaded)
//   patches/<old>-<new>    the binary patch from one content to another, named by both digests
//                          (immutable once uploaded)
//   patchlists/<sha256>    the patches a release offers, named by the digest of its manifest
//                          text (immutable once uploaded)
//   signatures/<sha256>    the signature of a signed text, named by the text's digest
//   trust.txt              the trust document, signed by a root key
#pragma once

#include <cstdint>
#include <string>

namespace update::store {

inline constexpr const char* manifestName = "manifest.txt";
inline constexpr const char* trustName = "trust.txt";
inline constexpr const char* filesFolder = "files";
inline constexpr const char* indexesFolder = "indexes";
inline constexpr const char* releasesFolder = "releases";
inline constexpr const char* signaturesFolder = "signatures";
inline constexpr const char* patchesFolder = "patches";
inline constexpr const char* patchListsFolder = "patchlists";

inline std::string contentName(const std::string& sha256) {
    return std::string(filesFolder) + "/" + sha256;
}
inline std::string indexName(const std::string& sha256) {
    return std::string(indexesFolder) + "/" + sha256;
}
inline std::string signatureName(const std::string& sha256) {
    return std::string(signaturesFolder) + "/" + sha256;
}
inline std::string patchName(const std::string& oldSha256, const std::string& newSha256) {
    return std::string(patchesFolder) + "/" + oldSha256 + "-" + newSha256;
}
inline std::string patchListName(const std::string& manifestSha256) {
    return std::string(patchListsFolder) + "/" + manifestSha256;
}
inline std::string releaseName(std::uint64_t version) {
    return std::string(releasesFolder) + "/" + std::to_string(version) + ".txt";
}

}  // namespace update::store
