// Content-defined chunks and the chunk index of a content: the store keeps one beside every
// large content (indexes/<sha256>), so an updater that holds an older file can fetch only the
// byte ranges it lacks. A chunk's boundaries depend on the bytes around them, not on offsets:
// an insertion moves the chunks after it without changing them.
//
// Index format, version 1 (binary, little-endian, every number an unsigned LEB128 varint in its
// shortest form):
//   "MXCHUNKS" (8 bytes), version (1 byte, 1),
//   minimum, average, maximum chunk size, content size, chunk count,
//   then per chunk: its size, then its 64-bit chunk hash (8 bytes).
// Strict: the sizes add up to the content size, each lies within [1, maximum] and all but the
// last at least the minimum, no byte follows the last chunk, and the whole fits indexLimit().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

struct ChunkParameters {
    std::uint32_t minimum = 0;
    std::uint32_t average = 0;  // a power of two
    std::uint32_t maximum = 0;
    friend bool operator==(const ChunkParameters&, const ChunkParameters&) = default;
};

// Measured on a game archive with scattered small edits: smaller chunks cost more index, larger
// ones more bytes around each edit.
inline constexpr ChunkParameters defaultChunking{2048, 8192, 65536};

// Contents from this size on get an index; below it a whole download costs about as much.
inline constexpr std::uint64_t indexedSize = 1 << 20;

struct Chunk {
    std::uint64_t hash = 0;
    std::uint32_t size = 0;
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct ChunkIndex {
    ChunkParameters parameters;
    std::uint64_t size = 0;  // of the content
    std::vector<Chunk> chunks;
};

// The 64-bit hash of one chunk's bytes; not cryptographic: the content's SHA-256 judges the
// assembled file.
class ChunkHash {
  public:
    void add(const char* bytes, std::size_t count);
    std::uint64_t value() const;

  private:
    void stripe(const unsigned char* bytes);
    // Four lanes, each fed every fourth word, so that no multiplication waits for the previous.
    std::uint64_t lanes[4] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                              0x27d4eb2f165667c5ull};
    std::uint64_t length = 0;
    unsigned char tail[32] = {};
    std::size_t tailSize = 0;
};

std::uint64_t chunkHash(const char* bytes, std::size_t count);

// Cuts a stream into chunks as it is fed, in any block sizes.
class Chunker {
  public:
    using Found = std::function<void(const Chunk&)>;
    explicit Chunker(ChunkParameters parameters = defaultChunking);
    // Calls found() for every chunk that ends within `bytes`.
    void add(const char* bytes, std::size_t count, const Found& found);
    // Calls found() for the last chunk, if any bytes are left.
    void finish(const Found& found);

  private:
    ChunkParameters parameters;
    std::uint64_t maskBefore;  // below the average: harder to cut
    std::uint64_t maskAfter;   // above it: easier
    std::uint64_t gear = 0;
    std::uint32_t size = 0;  // of the chunk under way
    ChunkHash hash;
};

// The chunk index of a whole content held in memory (tests, the fuzz target).
ChunkIndex chunkIndexOf(std::string_view content, ChunkParameters parameters = defaultChunking);

// True when `parameters` are ones an index may carry: minimum >= 1024, average a power of two,
// minimum <= average <= maximum <= 16 MiB.
bool validParameters(const ChunkParameters& parameters);

// The largest index a content of `size` bytes can have with any valid parameters (the smallest
// minimum gives the most chunks): what a reader accepts.
std::uint64_t indexLimit(std::uint64_t size);

std::string writeIndex(const ChunkIndex& index);
// Strict, as above; `size` is the content size the index must describe.
bool parseIndex(std::string_view text, std::uint64_t size, ChunkIndex& index);

}  // namespace update
