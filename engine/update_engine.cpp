#include "engine/update_engine.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "engine/fetch_ahead.h"
#include "engine/http_range.h"
#include "engine/patch_offers.h"
#include "engine/rate_limit.h"
#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/install.h"
#include "launcher/local_files.h"
#include "launcher/sha256.h"
#include "patch/patch_apply.h"
#include "update/store_names.h"
#include "update/text.h"

namespace {

constexpr std::size_t readBlock = 1 << 20;
// A removed file that stands where a new file's folder goes is read into memory before the way
// is cleared, up to this size; a larger one serves no chunks once it is gone.
constexpr std::uint64_t keptInMemory = 64 << 20;

std::uint64_t sizeOf(const std::wstring& local) {
    const FileStatus status = fileStatus(pathOfLocal(local));
    return status.kind == Kind::file ? status.size : 0;
}

// Reads `count` bytes at `offset` of the file `local`.
bool readAt(const std::wstring& local, std::uint64_t offset, char* buffer, std::size_t count) {
    FileReader reader;
    if (!reader.open(pathOfLocal(local)) || !reader.seek(offset)) return false;
    while (count > 0) {
        std::size_t got = 0;
        if (!reader.read(buffer, count, got) || got == 0) return false;
        buffer += got;
        count -= got;
    }
    return true;
}

}  // namespace

bool holdsContent(const std::wstring& local, const update::File& file,
                  const std::atomic<bool>* cancel) {
    const FileStatus status = fileStatus(pathOfLocal(local));
    if (status.kind != Kind::file || status.size != file.size) return false;
    FileReader reader;
    if (!reader.open(pathOfLocal(local))) return false;
    Sha256 sha256;
    std::vector<char> buffer(readBlock);
    for (;;) {
        if (cancel && *cancel) return false;
        std::size_t count = 0;
        if (!reader.read(buffer.data(), buffer.size(), count)) return false;
        if (count == 0) break;
        sha256.add(buffer.data(), count);
    }
    return sha256.hex() == file.sha256;
}

struct ChunkSources::Source {
    std::string path;
    update::ChunkParameters parameters;
    std::shared_ptr<const std::string> bytes;  // its content, when read before the way was cleared
    std::once_flag cut;
    struct Entry {
        std::uint64_t hash;
        std::uint64_t offset;
        std::uint32_t size;
        bool operator<(const Entry& other) const {
            return hash != other.hash ? hash < other.hash : size < other.size;
        }
    };
    std::vector<Entry> entries;  // sorted by hash

    void cutIntoChunks() {
        update::Chunker chunker(parameters);
        std::uint64_t at = 0;
        auto keep = [&](const update::Chunk& chunk) {
            entries.push_back({chunk.hash, at, chunk.size});
            at += chunk.size;
        };
        if (bytes) {
            chunker.add(bytes->data(), bytes->size(), keep);
        } else {
            FileReader reader;
            if (!reader.open(pathOfLocal(localPath(path)))) return;
            std::vector<char> buffer(readBlock);
            for (;;) {
                std::size_t count = 0;
                if (!reader.read(buffer.data(), buffer.size(), count) || count == 0) break;
                chunker.add(buffer.data(), count, keep);
            }
        }
        chunker.finish(keep);
        std::sort(entries.begin(), entries.end());
        entries.shrink_to_fit();
    }
};

ChunkSources::ChunkSources(const std::vector<std::string>& removed,
                           const std::vector<FetchItem>& items) {
    std::set<std::string> folders;  // lowered folders of the new files
    for (const auto& item : items) {
        const std::string lower = update::lowerAscii(item.path);
        update::forEachFolder(lower, '/', [&](std::string folder) { folders.insert(folder); });
    }
    for (const auto& path : removed) {
        const std::uint64_t size = sizeOf(localPath(path));
        if (size < update::indexedSize) continue;
        removedPaths.push_back(path);
        if (!folders.contains(update::lowerAscii(path)) || size > keptInMemory) continue;
        // Cleared out of a new file's way before that file is fetched: read while it is there.
        auto bytes = std::make_shared<std::string>(size, '\0');
        if (readAt(localPath(path), 0, bytes->data(), size)) readEarly.emplace(path, bytes);
    }
}

ChunkSources::~ChunkSources() = default;

const ChunkSources::Source* ChunkSources::sourceFor(const std::string& path,
                                                    const update::ChunkParameters& parameters) {
    Source* source = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& known : sources) {
            if (known->path == path && known->parameters == parameters) source = known.get();
        }
        if (!source) {
            auto made = std::make_unique<Source>();
            made->path = path;
            made->parameters = parameters;
            if (auto early = readEarly.find(path); early != readEarly.end()) {
                made->bytes = early->second;
            }
            source = made.get();
            sources.push_back(std::move(made));
        }
    }
    std::call_once(source->cut, [source] { source->cutIntoChunks(); });
    return source;
}

bool ChunkSources::any(const std::string& path) const {
    return !removedPaths.empty() || sizeOf(localPath(path)) > 0;
}

std::vector<const ChunkSources::Source*> ChunkSources::sourcesOf(
    const std::string& path, const update::ChunkParameters& parameters) {
    std::vector<const Source*> found{sourceFor(path, parameters)};
    for (const auto& removed : removedPaths) {
        if (removed != path) found.push_back(sourceFor(removed, parameters));
    }
    return found;
}

bool ChunkSources::find(const std::vector<const Source*>& among, const update::Chunk& chunk,
                        Found& found) {
    for (const Source* source : among) {
        const Source::Entry wanted{chunk.hash, 0, chunk.size};
        auto it = std::lower_bound(source->entries.begin(), source->entries.end(), wanted);
        if (it == source->entries.end() || it->hash != chunk.hash || it->size != chunk.size) {
            continue;
        }
        found = {source, it->offset};
        return true;
    }
    return false;
}

bool ChunkSources::read(const Found& at, char* buffer, std::size_t count) {
    if (const auto& bytes = at.source->bytes) {
        if (at.offset > bytes->size() || bytes->size() - at.offset < count) return false;
        std::copy_n(bytes->data() + at.offset, count, buffer);
        return true;
    }
    return readAt(localPath(at.source->path), at.offset, buffer, count);
}

DownloadCount::DownloadCount(const std::vector<FetchItem>& items)
    : brought(items.size()), expected(items.size()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        expected[i] = items[i].file.size;
        sum.total += expected[i];
    }
}

void DownloadCount::add(std::size_t i, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    brought[i] += bytes;
    sum.done += bytes;
    if (brought[i] > expected[i]) {
        sum.total += brought[i] - expected[i];
        expected[i] = brought[i];
    }
}

void DownloadCount::expect(std::size_t i, std::uint64_t more) {
    std::lock_guard<std::mutex> lock(mutex);
    sum.total = sum.total - expected[i] + brought[i] + more;
    expected[i] = brought[i] + more;
}

DownloadCount::Figures DownloadCount::figures() const {
    std::lock_guard<std::mutex> lock(mutex);
    return sum;
}

std::vector<DeltaPiece> planPieces(const update::ChunkIndex& index,
                                   const std::vector<const ChunkSources::Source*>& among,
                                   std::size_t kept, std::uint64_t block) {
    const std::vector<update::Chunk>& chunks = index.chunks;
    std::uint64_t offset = 0;
    for (std::size_t c = 0; c < kept; ++c) offset += chunks[c].size;
    std::vector<DeltaPiece> pieces;
    for (std::size_t i = kept; i < chunks.size();) {
        DeltaPiece piece{false, i, i + 1, offset, chunks[i].size, {}};
        piece.local = ChunkSources::find(among, chunks[i], piece.from);
        ChunkSources::Found more;
        while (piece.end < chunks.size()) {
            const update::Chunk& chunk = chunks[piece.end];
            const bool found = ChunkSources::find(among, chunk, more);
            // Chunks that follow each other in the source are read at once, up to a block.
            const bool joins = piece.local ? found && more.source == piece.from.source &&
                                                 more.offset == piece.from.offset + piece.length &&
                                                 piece.length + chunk.size <= block
                                           : !found;
            if (!joins) break;
            piece.length += chunk.size;
            ++piece.end;
        }
        offset += piece.length;
        i = piece.end;
        pieces.push_back(piece);
    }
    return pieces;
}

namespace {

// The 32 bytes that 64 lowercase hexadecimal digits spell.
bool digestOf(const std::string& hex, patch::Digest& digest) {
    if (hex.size() != 64 || !update::lowerHex(hex)) return false;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<unsigned char>(value(hex[2 * i]) * 16 + value(hex[2 * i + 1]));
    }
    return true;
}

// Writes the new file's bytes in order into PATH.part while they are hashed.
struct Assembly {
    ExclusiveFile out;
    Sha256 sha256;
    std::uint64_t written = 0;
    bool add(const char* bytes, std::size_t count) {
        sha256.add(bytes, count);
        written += count;
        return out.write(bytes, count);
    }
};

// Missing pieces up to this size are fetched a few at once ahead of the assembly and held until
// their turn; the assembly fetches larger ones itself, streaming them into the file.
constexpr std::uint64_t aheadLargest = 1 << 20;
// How many small pieces past the one the assembly waits for may be fetched: memory stays below
// aheadWindow * aheadLargest.
constexpr std::size_t aheadWindow = 8;
constexpr std::size_t aheadWorkers = 3;

// A small missing piece as it came.
struct FetchedRange {
    RangeAnswer answer = RangeAnswer::failed;
    std::string error;
    std::string bytes;
};

bool fetchIndex(const std::string& baseUrl, const update::File& file, const Transfer& transfer,
                update::ChunkIndex& index, std::string& error) {
    std::string text;
    const std::uint64_t limit = update::indexLimit(file.size);
    if (!httpGet(
            baseUrl + update::store::indexName(file.sha256),
            [&](const char* bytes, std::uint64_t count) {
                if (transfer.pace) transfer.pace(count);
                text.append(bytes, count);
                return text.size() <= limit;
            },
            error)) {
        return false;
    }
    if (update::parseIndex(text, file.size, index)) return true;
    error = "its chunk index is damaged";
    return false;
}

// One file brought to its PATH.part, as fetchToPart says. A step that fails sets `fallBack` and
// `why` when the whole download should follow, else `error`.
class FileFetch {
  public:
    FileFetch(const std::string& baseUrl, const FetchItem& item, const EngineOptions& options,
              std::string& error, const std::atomic<bool>* cancel, const CountedAs& counted,
              Failure* failure);
    // Whichever way this ends, the item expects no more than it brought; a later try starts from
    // the whole file again.
    ~FileFetch() { expect(0); }

    bool run(ChunkSources& sources);

  private:
    bool cancelled() const { return cancel && *cancel; }
    void expect(std::uint64_t more) const {
        if (counted.count) counted.count->expect(counted.item, more);
    }
    std::string tooManyRanges() const {
        return "its delta needs more than " + std::to_string(options.rangeLimit) +
               " Range requests";
    }

    bool whole(const std::string& why);
    // How a way of bringing the file ended: the part holds it, the run must stop (`error` says
    // why), or the next way follows.
    enum class Ended { done, failed, next };
    Ended fromPatch(const PatchOffers::Offer& offer);
    bool resumeWithoutIndex(std::uint64_t partSize);
    bool fromIndex(const update::ChunkIndex& index, ChunkSources& sources, std::uint64_t partSize);
    std::size_t keepPrefix(const update::ChunkIndex& index, std::uint64_t partSize);
    bool assemble(const update::ChunkIndex& index, const std::vector<DeltaPiece>& pieces);
    bool copyLocal(const update::ChunkIndex& index, const DeltaPiece& piece,
                   std::vector<char>& buffer);
    FetchedRange fetchAhead(const DeltaPiece& piece, const std::atomic<bool>& stopping) const;
    bool takeAhead(const FetchedRange& range);
    bool fetchRange(std::uint64_t offset, std::uint64_t length);
    bool fetchUnplanned(std::uint64_t offset, std::uint64_t length);
    bool rangeFailed(RangeAnswer answer, const std::string& rangeError);
    bool failed();
    bool finishAssembly();

    const std::string& baseUrl;
    const std::string& path;
    const update::File& file;
    const EngineOptions& options;
    std::string& error;
    const std::atomic<bool>* const cancel;
    const CountedAs counted;
    Failure* const failure;
    const std::wstring part;
    const std::string url;  // of the content
    Transfer transfer;
    Assembly assembly;
    std::size_t rangeRequests = 0;  // the planned ones, then each fetchUnplanned() on top
    bool fallBack = false;          // the delta path failed: whole download, with `why`
    std::string why;
};

FileFetch::FileFetch(const std::string& baseUrl, const FetchItem& item,
                     const EngineOptions& options, std::string& error,
                     const std::atomic<bool>* cancel, const CountedAs& counted, Failure* failure)
    : baseUrl(baseUrl),
      path(item.path),
      file(item.file),
      options(options),
      error(error),
      cancel(cancel),
      counted(counted),
      failure(failure),
      part(localPath(item.path) + L".part"),
      url(baseUrl + update::store::contentName(item.file.sha256)) {
    transfer.cancel = cancel;
    transfer.overlap = file.size >= (4u << 20) ? Overlap::hashAndWrite : Overlap::none;
    transfer.keepCut = file.size >= resumableSize;
    // Every chunk of every request passes here, the index's and the ranges' too.
    if (options.rate || counted.count) {
        transfer.pace = [rate = options.rate, counted](std::uint64_t n) {
            if (counted.count) counted.count->add(counted.item, n);
            if (rate) rate->take(n);
        };
    }
    // The disk writes a large download while it arrives: the batch's flush finds little left.
    transfer.received = [](ExclusiveFile& out) { out.startWriteback(); };
}

bool FileFetch::run(ChunkSources& sources) {
    if (const PatchOffers::Offer* offer = options.patches ? options.patches->find(path) : nullptr) {
        if (const Ended ended = fromPatch(*offer); ended != Ended::next) {
            return ended == Ended::done;
        }
    }
    expect(file.size);
    // A download that a kill left whole: nothing to fetch.
    if (holdsContent(part, file, cancel)) return true;
    if (file.size < update::indexedSize) return whole("");
    const std::uint64_t partSize = file.size >= resumableSize ? sizeOf(part) : 0;
    const bool haveSources = sources.any(path);
    if (!haveSources && partSize == 0) return whole("");  // nothing to build on

    const std::wstring target = localPath(path);
    update::forEachFolder(target, pathSeparator, createDirectory, folder.size());
    update::ChunkIndex index;
    std::string indexError;
    if (fetchIndex(baseUrl, file, transfer, index, indexError)) {
        return fromIndex(index, sources, partSize);
    }
    if (cancelled()) return false;
    // Without an index only the download that a kill or a cut left can be resumed.
    if (partSize == 0 || partSize > file.size) return whole(haveSources ? indexError : "");
    return resumeWithoutIndex(partSize);
}

// The patch from the installed content, applied as it arrives into PATH.part; a patch that fails
// says why and leaves the next way to the chunks.
FileFetch::Ended FileFetch::fromPatch(const PatchOffers::Offer& offer) {
    const std::string patchUrl = baseUrl + update::store::patchName(offer.oldSha256, file.sha256);
    expect(offer.size);
    auto fallBackFrom = [&](const std::string& why) {
        if (options.notice) options.notice(path + ": its patch " + why + "; trying its chunks");
        return Ended::next;
    };
    patch::Contents contents{offer.oldSize, file.size, {}, {}};
    if (!digestOf(offer.oldSha256, contents.oldSha256) ||
        !digestOf(file.sha256, contents.newSha256)) {
        return fallBackFrom("names no content");
    }
    FileReader source;
    if (!source.open(pathOfLocal(localPath(offer.source)))) {
        return fallBackFrom("needs " + offer.source + ", which cannot be read");
    }
    update::forEachFolder(
        part, pathSeparator, [](const std::wstring& at) { createDirectory(at); }, folder.size());
    Assembly made;
    deleteFile(part);
    if (!made.out.open(part)) {
        error = "cannot write " + path;
        if (failure) *failure = Failure::cannotWrite;
        return Ended::failed;
    }
    patch::PatchApplier applier(
        contents,
        [&](std::uint64_t offset, char* bytes, std::size_t size) {
            std::size_t got = 0, count = 0;
            if (!source.seek(offset)) return false;
            while (got < size && source.read(bytes + got, size - got, count) && count > 0) {
                got += count;
            }
            return got == size;
        },
        [&](const char* bytes, std::size_t size) { return made.add(bytes, size); });
    std::uint64_t received = 0;
    std::string fetchError;
    const bool fetched = httpGet(
        patchUrl,
        [&](const char* bytes, std::uint64_t count) {
            if (transfer.pace) transfer.pace(count);
            received += count;
            // No more than the list said it holds.
            return received <= offer.size && !cancelled() && applier.add(bytes, count);
        },
        fetchError);
    const bool applied = fetched && applier.finish();
    const bool closed = made.out.close();
    if (applied && closed && made.written == file.size && made.sha256.hex() == file.sha256) {
        return Ended::done;
    }
    deleteFile(part);
    if (cancelled()) {
        error = fetchError.empty() ? "download of " + patchUrl + " stopped" : fetchError;
        return Ended::failed;
    }
    if (applier.fault() == patch::Fault::none && !fetched) {
        return fallBackFrom(received > offer.size ? "is larger than its list says"
                                                  : "did not come (" + fetchError + ")");
    }
    if (applier.fault() == patch::Fault::readFailed) {
        return fallBackFrom("needs " + offer.source + ", which cannot be read");
    }
    if (applier.fault() != patch::Fault::none)
        return fallBackFrom("is refused: " + applier.error());
    return fallBackFrom(applied ? "made a file that does not match its digest"
                                : "could not be written");
}

bool FileFetch::whole(const std::string& why) {
    if (!why.empty() && options.notice) {
        options.notice(path + ": " + why + "; downloading the whole file");
    }
    expect(file.size);
    const Failure failed = download(baseUrl, path, file, error, transfer);
    if (failure) *failure = failed;
    return failed == Failure::none;
}

// The part's bytes are taken as they are: the digest judges them with the rest.
bool FileFetch::resumeWithoutIndex(std::uint64_t partSize) {
    bool read;
    {
        // Closed before the part is opened for writing, which admits no other opener.
        std::vector<char> buffer(readBlock);
        FileReader reader;
        read = reader.open(pathOfLocal(part));
        for (std::uint64_t left = partSize; read && left > 0;) {
            std::size_t count = 0;
            read =
                reader.read(buffer.data(), std::min<std::uint64_t>(left, buffer.size()), count) &&
                count > 0;
            if (read) {
                assembly.sha256.add(buffer.data(), count);
                assembly.written += count;
                left -= count;
            }
        }
    }
    if (!read || !assembly.out.openToResume(part, partSize)) return whole("");
    expect(file.size - partSize);
    if (partSize < file.size && !fetchRange(partSize, file.size - partSize)) return failed();
    return finishAssembly();
}

bool FileFetch::fromIndex(const update::ChunkIndex& index, ChunkSources& sources,
                          std::uint64_t partSize) {
    const std::size_t kept = partSize > 0 ? keepPrefix(index, partSize) : 0;
    if (assembly.written > 0 ? !assembly.out.openToResume(part, assembly.written)
                             : (deleteFile(part), !assembly.out.open(part))) {
        error = "cannot write " + path;
        if (failure) *failure = Failure::cannotWrite;
        return false;
    }
    const std::vector<DeltaPiece> pieces =
        planPieces(index, sources.sourcesOf(path, index.parameters), kept, readBlock);
    rangeRequests = static_cast<std::size_t>(std::count_if(
        pieces.begin(), pieces.end(), [](const DeltaPiece& piece) { return !piece.local; }));
    if (rangeRequests > options.rangeLimit) {
        assembly.out.close();
        return whole(tooManyRanges());
    }
    return assemble(index, pieces);
}

// The part a kill or a cut left, kept up to its first chunk that differs: how many chunks it
// keeps, hashed into the assembly.
std::size_t FileFetch::keepPrefix(const update::ChunkIndex& index, std::uint64_t partSize) {
    std::size_t next = 0;
    std::uint64_t kept = 0;
    FileReader reader;
    std::vector<char> buffer(index.parameters.maximum);
    if (reader.open(pathOfLocal(part))) {
        for (; next < index.chunks.size(); ++next) {
            const update::Chunk& chunk = index.chunks[next];
            if (partSize - kept < chunk.size) break;
            std::size_t got = 0, count = 0;
            while (got < chunk.size && reader.read(buffer.data() + got, chunk.size - got, count) &&
                   count > 0) {
                got += count;
            }
            if (got < chunk.size || update::chunkHash(buffer.data(), chunk.size) != chunk.hash) {
                break;
            }
            assembly.sha256.add(buffer.data(), chunk.size);
            kept += chunk.size;
        }
    }
    assembly.written = kept;
    return next;
}

// The pieces in order into the part.
bool FileFetch::assemble(const update::ChunkIndex& index, const std::vector<DeltaPiece>& pieces) {
    std::vector<const DeltaPiece*> small;
    std::uint64_t missing = 0;
    for (const auto& piece : pieces) {
        if (piece.local) continue;
        if (piece.length <= aheadLargest) small.push_back(&piece);
        missing += piece.length;
    }
    FetchAhead<FetchedRange> ahead(small.size(), aheadWindow, options.session,
                                   [&](std::size_t k, const std::atomic<bool>& stopping) {
                                       return fetchAhead(*small[k], stopping);
                                   });
    // A local chunk found damaged as it is copied is fetched beyond this, and counted so.
    expect(missing);
    std::size_t taken = 0;
    std::vector<char> buffer;
    for (const auto& piece : pieces) {
        bool added;
        if (piece.local) {
            added = copyLocal(index, piece, buffer);
        } else if (piece.length > aheadLargest) {
            added = fetchRange(piece.offset, piece.length);
        } else {
            // Nothing is fetched ahead before the assembly first needs it.
            ahead.start(aheadWorkers);
            const FetchedRange range = std::exchange(ahead.wait(taken), {});
            ahead.moveTo(++taken);
            added = takeAhead(range);
        }
        if (!added) {
            ahead.stop();
            return failed();
        }
    }
    ahead.stop();
    return finishAssembly();
}

// Each chunk checked as it is copied; one that differs is fetched instead.
bool FileFetch::copyLocal(const update::ChunkIndex& index, const DeltaPiece& piece,
                          std::vector<char>& buffer) {
    buffer.resize(piece.length);
    const bool read = ChunkSources::read(piece.from, buffer.data(), piece.length);
    std::uint64_t at = 0;
    for (std::size_t c = piece.first; c < piece.end; ++c) {
        const update::Chunk& chunk = index.chunks[c];
        if (read && update::chunkHash(buffer.data() + at, chunk.size) == chunk.hash) {
            if (!assembly.add(buffer.data() + at, chunk.size)) {
                error = "download of " + url + " stopped";
                return false;
            }
        } else if (!fetchUnplanned(piece.offset + at, chunk.size)) {
            return false;
        }
        at += chunk.size;
    }
    return true;
}

// On a worker of the assembly's FetchAhead.
FetchedRange FileFetch::fetchAhead(const DeltaPiece& piece,
                                   const std::atomic<bool>& stopping) const {
    FetchedRange range;
    range.bytes.reserve(piece.length);
    range.answer = httpGetRange(
        url, piece.offset, piece.length, file.size,
        [&](const char* bytes, std::uint64_t count) {
            if (transfer.pace) transfer.pace(count);
            if (stopping || cancelled()) return false;
            range.bytes.append(bytes, count);
            return true;
        },
        range.error);
    return range;
}

bool FileFetch::takeAhead(const FetchedRange& range) {
    if (range.answer != RangeAnswer::partial) return rangeFailed(range.answer, range.error);
    if (assembly.add(range.bytes.data(), range.bytes.size())) return true;
    error = "download of " + url + " stopped";
    return false;
}

// A damaged local chunk, fetched beyond the planned requests and within the file's bound.
bool FileFetch::fetchUnplanned(std::uint64_t offset, std::uint64_t length) {
    if (++rangeRequests > options.rangeLimit) {
        fallBack = true;
        why = tooManyRanges();
        return false;
    }
    return fetchRange(offset, length);
}

// Fetches [offset, offset + length) of the content into the assembly.
bool FileFetch::fetchRange(std::uint64_t offset, std::uint64_t length) {
    std::string rangeError;
    const RangeAnswer answer = httpGetRange(
        url, offset, length, file.size,
        [&](const char* bytes, std::uint64_t count) {
            if (transfer.pace) transfer.pace(count);
            return !cancelled() && assembly.add(bytes, count);
        },
        rangeError);
    return answer == RangeAnswer::partial || rangeFailed(answer, rangeError);
}

// A range that did not come: the run was cancelled, or the whole download follows.
bool FileFetch::rangeFailed(RangeAnswer answer, const std::string& rangeError) {
    if (cancelled()) {
        error = rangeError;
        return false;
    }
    fallBack = true;
    why = answer == RangeAnswer::ignored
              ? "the server sends whole files only (it ignored a Range request)"
              : rangeError;
    return false;
}

bool FileFetch::failed() {
    assembly.out.close();
    return fallBack ? whole(why) : false;
}

bool FileFetch::finishAssembly() {
    const bool closed = assembly.out.close();
    if (closed && assembly.written == file.size && assembly.sha256.hex() == file.sha256) {
        return true;
    }
    return whole("the assembled file does not match its digest");
}

}  // namespace

bool fetchToPart(const std::string& baseUrl, const FetchItem& item, ChunkSources& sources,
                 const EngineOptions& options, std::string& error, const std::atomic<bool>* cancel,
                 const CountedAs& counted, Failure* failure) {
    // Past download() and the opening of PATH.part, every way this fails is a download's.
    if (failure) *failure = Failure::downloadFailed;
    FileFetch fetch(baseUrl, item, options, error, cancel, counted, failure);
    return fetch.run(sources);
}
