// How the update engine beyond the launcher's own run brings one file to its PATH.part: by a
// binary patch from the installed content when the release offers one; else from the chunks of
// installed files that the content's chunk index lists, with only the missing byte ranges
// fetched, and resuming a large download that a kill or a cut left. Whatever goes wrong on one
// way falls to the next, and last to the plain whole-file download; the file is verified by size
// and SHA-256 either way. Used by sync's fetcher and the fast build; the default launcher cannot
// link engine/.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/update_run.h"
#include "update/chunks.h"

class HttpSession;
class PatchOffers;
class RateLimit;

// A download of at least this size keeps its PATH.part when cut, and the next run resumes it.
inline constexpr std::uint64_t resumableSize = 8 << 20;
// A delta that needs more Range requests than this for one file gets the whole file instead: a
// hostile chunk index could otherwise ask for one request per smallest chunk.
inline constexpr std::size_t maxRangeRequests = 4096;

struct EngineOptions {
    RateLimit* rate = nullptr;  // shared by every transfer, or none
    // Says why a file falls back to its whole download (the tool prints it).
    std::function<void(const std::string& line)> notice;
    // The run's session, for the range requests' own threads; none: connections of their own.
    const HttpSession* session = nullptr;
    // Range requests one file's delta may take (tests lower it).
    std::size_t rangeLimit = maxRangeRequests;
    // The binary patches the run may take, or none.
    const PatchOffers* patches = nullptr;
};

// Installed files whose chunks may serve the run's new files: for each file, the one at its own
// path, and the large files that the plan deletes (renames, moves). Each is cut into chunks once,
// when a file first needs it; safe on any thread.
class ChunkSources {
  public:
    // `removed`: the paths the plan deletes. Removed files that stand where a new file's folder
    // must go are read now, while they are still there.
    ChunkSources(const std::vector<std::string>& removed, const std::vector<FetchItem>& items);
    ~ChunkSources();

    struct Source;
    struct Found {
        const Source* source = nullptr;
        std::uint64_t offset = 0;
    };
    // True when the new file at `path` has any source.
    bool any(const std::string& path) const;
    // The sources of the new file at `path`, cut with `parameters` (each once per run).
    std::vector<const Source*> sourcesOf(const std::string& path,
                                         const update::ChunkParameters& parameters);
    // Where `chunk` lies in one of `among`, the first that holds it.
    static bool find(const std::vector<const Source*>& among, const update::Chunk& chunk,
                     Found& found);
    // Reads `count` bytes of the source where `at` points; false when it cannot.
    static bool read(const Found& at, char* buffer, std::size_t count);

  private:
    const Source* sourceFor(const std::string& path, const update::ChunkParameters& parameters);
    std::mutex mutex;
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::string> removedPaths;  // large ones only
    // Removed files read before a new file's folder took their place, by path.
    std::map<std::string, std::shared_ptr<const std::string>> readEarly;
};

// One stretch of a delta's new content, in the content's order: chunks [first, end) of its
// index, `length` bytes at `offset`. A local piece is read at once from one installed file, from
// where `from` says; any other is fetched with one Range request.
struct DeltaPiece {
    bool local = false;
    std::size_t first = 0, end = 0;
    std::uint64_t offset = 0, length = 0;
    ChunkSources::Found from;  // where a local piece starts
};

// The content `index` describes past its first `kept` chunks (those PATH.part already holds), cut
// into pieces: chunks that lie one after another in the same source join one local piece of at
// most `block` bytes; chunks that no source holds join while they follow each other. `among` as
// ChunkSources::sourcesOf gives it. Reads no file.
std::vector<DeltaPiece> planPieces(const update::ChunkIndex& index,
                                   const std::vector<const ChunkSources::Source*>& among,
                                   std::size_t kept, std::uint64_t block);

// The bytes a run's downloads bring, counted as they arrive, against the bytes they are expected
// to bring in all: at first each file's size, then, once the way a file comes is known (a delta
// from its index, a resumed part), what that way still needs. Safe on any thread.
class DownloadCount {
  public:
    explicit DownloadCount(const std::vector<FetchItem>& items);

    // Item i's download brought `bytes` more; what it brings beyond its expectation raises it.
    void add(std::size_t i, std::uint64_t bytes);
    // From now on item i is expected to bring `more` bytes (0: its download is over).
    void expect(std::size_t i, std::uint64_t more);

    struct Figures {
        std::uint64_t done = 0;   // bytes brought; never more than `total`
        std::uint64_t total = 0;  // bytes brought and still expected
        bool operator==(const Figures&) const = default;
    };
    Figures figures() const;

  private:
    mutable std::mutex mutex;
    std::vector<std::uint64_t> brought;   // by item; guarded by `mutex`
    std::vector<std::uint64_t> expected;  // by item, never below `brought`; `mutex`
    Figures sum;                          // `mutex`
};

// Where fetchToPart counts what it downloads: item `item` of `count`, or nowhere.
struct CountedAs {
    DownloadCount* count = nullptr;
    std::size_t item = 0;
};

// True when the regular file `local` holds exactly `file`: read and hashed whole only when its
// size is the file's. Setting `cancel` ends the reading, with false.
bool holdsContent(const std::wstring& local, const update::File& file,
                  const std::atomic<bool>* cancel);

// Brings PATH.part to exactly `item.file`: a PATH.part that already holds it whole is taken as it
// is, else it comes by patch, delta or resume where it can, else by the whole download; the texts
// and kinds on failure are download()'s. Every byte it downloads (indexes and ranges too) is
// counted as `counted` says, and when it returns the item expects no more.
bool fetchToPart(const std::string& baseUrl, const FetchItem& item, ChunkSources& sources,
                 const EngineOptions& options, std::string& error, const std::atomic<bool>* cancel,
                 const CountedAs& counted = {}, Failure* failure = nullptr);
