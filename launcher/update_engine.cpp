#include "launcher/update_engine.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/http_range.h"
#include "launcher/install.h"
#include "launcher/local_files.h"
#include "launcher/rate_limit.h"
#include "launcher/sha256.h"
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
        for (auto slash = lower.find('/'); slash != std::string::npos;
             slash = lower.find('/', slash + 1)) {
            folders.insert(lower.substr(0, slash));
        }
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

namespace {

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

// The small missing ranges of one file, fetched a few at once ahead of the assembly, which takes
// them in order; it fetches larger ones itself, streaming them into the file.
class RangesAhead {
  public:
    static constexpr std::uint64_t largest = 1 << 20;

    RangesAhead(const std::string& url, std::uint64_t total, const Transfer& transfer,
                const std::atomic<bool>* cancel, const HttpSession* session)
        : url(url), total(total), transfer(transfer), cancel(cancel), session(session) {}

    ~RangesAhead() { stop(); }

    // Ends the fetching: a fetch under way is cut off.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (auto& worker : workers) worker.join();
        workers.clear();
    }

    // Each missing range in the file's order, before the first take().
    void want(std::uint64_t offset, std::uint64_t length) {
        if (length > largest) return;
        slots.emplace(offset, ranges.size());
        Range range;
        range.offset = offset;
        range.length = length;
        ranges.push_back(std::move(range));
    }

    bool has(std::uint64_t offset) const { return slots.contains(offset); }

    // Waits for the range at `offset` and adds its bytes to `assembly`. False when it could not
    // be had: `fallBack` with `why` when the whole download should follow, else `error`.
    bool take(std::uint64_t offset, Assembly& assembly, std::string& error, bool& fallBack,
              std::string& why) {
        start();
        const std::size_t k = slots.at(offset);
        Range range;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return ranges[k].done; });
            range = std::move(ranges[k]);
            ranges[k].bytes.clear();
            ++taken;
        }
        changed.notify_all();
        if (range.answer == RangeAnswer::partial) {
            if (assembly.add(range.bytes.data(), range.bytes.size())) return true;
            error = "download of " + url + " stopped";
            return false;
        }
        if (cancel && *cancel) {
            error = range.error;
            return false;
        }
        fallBack = true;
        why = range.answer == RangeAnswer::ignored
                  ? "the server sends whole files only (it ignored a Range request)"
                  : range.error;
        return false;
    }

  private:
    struct Range {
        std::uint64_t offset = 0, length = 0;
        bool done = false;
        RangeAnswer answer = RangeAnswer::failed;
        std::string error;
        std::string bytes;
    };
    // How many ranges past the one the assembly waits for may be fetched: memory stays below
    // window * largest.
    static constexpr std::size_t window = 8;

    void start() {
        if (started) return;
        started = true;
        for (std::size_t i = 0; i < std::min<std::size_t>(3, ranges.size()); ++i) {
            workers.emplace_back([this] { work(); });
        }
    }

    void work() {
        ConnectionReuse reuse(session);
        for (;;) {
            std::size_t k;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] {
                    return stopping || (next < ranges.size() && next < taken + window);
                });
                if (stopping) return;
                k = next++;
            }
            Range result;
            result.bytes.reserve(ranges[k].length);
            result.answer = httpGetRange(
                url, ranges[k].offset, ranges[k].length, total,
                [&](const char* bytes, std::uint64_t count) {
                    if (transfer.pace) transfer.pace(count);
                    if (stopping || (cancel && *cancel)) return false;
                    result.bytes.append(bytes, count);
                    return true;
                },
                result.error);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ranges[k].done = true;
                ranges[k].answer = result.answer;
                ranges[k].error = std::move(result.error);
                ranges[k].bytes = std::move(result.bytes);
            }
            changed.notify_all();
        }
    }

    const std::string url;
    const std::uint64_t total;
    const Transfer& transfer;
    const std::atomic<bool>* cancel;
    const HttpSession* session;
    std::map<std::uint64_t, std::size_t> slots;  // offset -> its place in `ranges`
    std::vector<Range> ranges;  // offsets and lengths fixed before start(); the rest: `mutex`
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;   // the next range a worker fetches; `mutex`
    std::size_t taken = 0;  // ranges the assembly took; `mutex`
    std::atomic<bool> stopping{false};
    bool started = false;
    std::vector<std::thread> workers;
};

bool fetchIndex(const std::string& baseUrl, const update::File& file, const Transfer& transfer,
                update::ChunkIndex& index, std::string& error) {
    std::string text;
    const std::uint64_t limit = update::indexLimit(file.size);
    if (!httpGet(
            baseUrl + "indexes/" + file.sha256,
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

}  // namespace

bool fetchToPart(const std::string& baseUrl, const FetchItem& item, ChunkSources& sources,
                 const EngineOptions& options, std::string& error,
                 const std::atomic<bool>* cancel, const CountedAs& counted, Failure* failure) {
    // Past download() and the opening of PATH.part, every way this fails is a download's.
    if (failure) *failure = Failure::downloadFailed;
    const std::string& path = item.path;
    const update::File& file = item.file;
    auto expect = [&counted](std::uint64_t more) {
        if (counted.count) counted.count->expect(counted.item, more);
    };
    // Whichever way this ends, the item expects no more than it brought; a later try starts
    // from the whole file again.
    struct Over {
        const CountedAs& counted;
        ~Over() {
            if (counted.count) counted.count->expect(counted.item, 0);
        }
    } over{counted};
    expect(file.size);
    Transfer transfer;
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
    transfer.received = [](ExclusiveFile& part) { part.startWriteback(); };
    auto whole = [&](const std::string& why) {
        if (!why.empty() && options.notice) {
            options.notice(path + ": " + why + "; downloading the whole file");
        }
        expect(file.size);
        return download(baseUrl, path, file, error, transfer, failure);
    };
    if (file.size < update::indexedSize) return whole("");

    const std::wstring target = localPath(path);
    const std::wstring part = target + L".part";
    const std::uint64_t partSize = file.size >= resumableSize ? sizeOf(part) : 0;
    const bool haveSources = sources.any(path);
    if (!haveSources && partSize == 0) return whole("");  // nothing to build on

    for (auto at = target.find(pathSeparator, folder.size()); at != std::wstring::npos;
         at = target.find(pathSeparator, at + 1)) {
        createDirectory(target.substr(0, at));
    }
    const std::string url = baseUrl + "files/" + file.sha256;
    Assembly assembly;
    std::string rangeError;
    bool fallBack = false;  // the delta path failed: whole download, with `why`
    std::string why;
    std::size_t rangeRequests = 0;
    const std::string tooManyRanges =
        "its delta needs more than " + std::to_string(options.rangeLimit) + " Range requests";
    // Fetches [offset, offset + length) of the content into the assembly.
    auto fetchRange = [&](std::uint64_t offset, std::uint64_t length) {
        if (++rangeRequests > options.rangeLimit) {
            fallBack = true;
            why = tooManyRanges;
            return false;
        }
        const RangeAnswer answer = httpGetRange(
            url, offset, length, file.size,
            [&](const char* bytes, std::uint64_t count) {
                if (transfer.pace) transfer.pace(count);
                return !(cancel && *cancel) && assembly.add(bytes, count);
            },
            rangeError);
        if (answer == RangeAnswer::partial) return true;
        if (cancel && *cancel) {
            error = rangeError;
            return false;
        }
        fallBack = true;
        why = answer == RangeAnswer::ignored ? "the server sends whole files only (it ignored a "
                                               "Range request)"
                                             : rangeError;
        return false;
    };
    auto finishAssembly = [&] {
        const bool closed = assembly.out.close();
        if (closed && assembly.written == file.size && assembly.sha256.hex() == file.sha256) {
            return true;
        }
        return whole("the assembled file does not match its digest");
    };

    update::ChunkIndex index;
    std::string indexError;
    if (!fetchIndex(baseUrl, file, transfer, index, indexError)) {
        if (cancel && *cancel) return false;
        // Without an index only the download that a kill or a cut left can be resumed.
        if (partSize == 0 || partSize > file.size) return whole(haveSources ? indexError : "");
        bool read;
        {
            // Closed before the part is opened for writing, which admits no other opener.
            std::vector<char> buffer(readBlock);
            FileReader reader;
            read = reader.open(pathOfLocal(part));
            for (std::uint64_t left = partSize; read && left > 0;) {
                std::size_t count = 0;
                read = reader.read(buffer.data(), std::min<std::uint64_t>(left, buffer.size()),
                                   count) &&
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
        if (partSize < file.size && !fetchRange(partSize, file.size - partSize)) {
            assembly.out.close();
            return fallBack ? whole(why) : false;
        }
        return finishAssembly();
    }

    // The part a kill or a cut left: kept up to its first chunk that differs.
    std::size_t next = 0;
    std::uint64_t kept = 0;
    if (partSize > 0) {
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
    }
    if (kept > 0 ? !assembly.out.openToResume(part, kept)
                 : (deleteFile(part), !assembly.out.open(part))) {
        error = "cannot write " + path;
        if (failure) *failure = Failure::cannotWrite;
        return false;
    }

    // The rest in order: runs of chunks found in sources, and runs of missing ones, each fetched
    // with one request.
    struct Piece {
        bool local;
        std::size_t first, end;  // its chunks
        std::uint64_t offset, length;
        ChunkSources::Found found;  // where a local run starts
    };
    const std::vector<const ChunkSources::Source*> among =
        sources.sourcesOf(path, index.parameters);
    std::vector<Piece> pieces;
    for (std::size_t i = next, offset = kept; i < index.chunks.size();) {
        Piece piece{false, i, i + 1, offset, index.chunks[i].size, {}};
        piece.local = ChunkSources::find(among, index.chunks[i], piece.found);
        ChunkSources::Found more;
        while (piece.end < index.chunks.size()) {
            const update::Chunk& chunk = index.chunks[piece.end];
            const bool found = ChunkSources::find(among, chunk, more);
            // Chunks that follow each other in the source are read at once, up to a block.
            const bool joins = piece.local ? found && more.source == piece.found.source &&
                                                 more.offset == piece.found.offset + piece.length &&
                                                 piece.length + chunk.size <= readBlock
                                           : !found;
            if (!joins) break;
            piece.length += chunk.size;
            ++piece.end;
        }
        offset += piece.length;
        i = piece.end;
        pieces.push_back(piece);
    }
    rangeRequests = static_cast<std::size_t>(
        std::count_if(pieces.begin(), pieces.end(), [](const Piece& piece) { return !piece.local; }));
    if (rangeRequests > options.rangeLimit) {
        assembly.out.close();
        return whole(tooManyRanges);
    }
    RangesAhead ahead(url, file.size, transfer, cancel, options.session);
    std::uint64_t missing = 0;
    for (const auto& piece : pieces) {
        if (!piece.local) {
            ahead.want(piece.offset, piece.length);
            missing += piece.length;
        }
    }
    // A local chunk found damaged as it is copied is fetched beyond this, and counted so.
    expect(missing);
    std::vector<char> buffer;
    for (const auto& piece : pieces) {
        if (!piece.local) {
            if (ahead.has(piece.offset)
                    ? !ahead.take(piece.offset, assembly, error, fallBack, why)
                    : !fetchRange(piece.offset, piece.length)) {
                assembly.out.close();
                ahead.stop();
                return fallBack ? whole(why) : false;
            }
            continue;
        }
        buffer.resize(piece.length);
        const bool read = ChunkSources::read(piece.found, buffer.data(), piece.length);
        // Each chunk checked as it is copied; one that differs is fetched instead.
        std::uint64_t at = 0;
        for (std::size_t c = piece.first; c < piece.end; ++c) {
            const update::Chunk& chunk = index.chunks[c];
            if (read && update::chunkHash(buffer.data() + at, chunk.size) == chunk.hash) {
                if (!assembly.add(buffer.data() + at, chunk.size)) {
                    assembly.out.close();
                    error = "download of " + url + " stopped";
                    return false;
                }
            } else if (!fetchRange(piece.offset + at, chunk.size)) {
                assembly.out.close();
                ahead.stop();
                return fallBack ? whole(why) : false;
            }
            at += chunk.size;
        }
    }
    ahead.stop();
    return finishAssembly();
}
