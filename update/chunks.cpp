/*
 * Cuts content into chunks at places picked by a rolling hash, hashes each chunk, and turns the
 * resulting list into index bytes and back. Chunker carries its gear value, size and ChunkHash
 * from block to block, so blocks must be fed in stream order and finish() called once after them;
 * chunkIndexOf() does both for content in memory. writeIndex() and parseIndex() share the varint
 * helpers and the constants below. The writer checks nothing, while the parser refuses what breaks
 * the format.
 */
#include "update/chunks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace update {
namespace {

constexpr char magic[8] = {'M', 'X', 'C', 'H', 'U', 'N', 'K', 'S'};
constexpr unsigned char version = 1;
constexpr std::uint32_t smallestMinimum = 1024;
constexpr std::uint32_t largestMaximum = 16u << 20;

// `r` must lie within 1 to 63: with 0 the right shift would be by 64 bits, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// One random number per byte value: the rolling hash adds it as the window slides. Fixed for
// good: an index's boundaries depend on it.
constexpr std::array<std::uint64_t, 256> gearTable = [] {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x6d697261736b3031ull;
    for (auto& value : table) value = splitMix(state);
    return table;
}();

// The top `bits` bits: the gear hash's high bits depend on the last 64 bytes, its low ones on
// fewer.
constexpr std::uint64_t topBits(int bits) { return ~0ull << (64 - bits); }

// memcpy allows unaligned addresses, and the swap makes big-endian machines compute the same
// hashes as little-endian ones.
std::uint64_t load64(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// Writes seven bits a byte, lowest first, with the top bit set on all but the last. 5000 becomes
// 0x88 0x27: its low seven bits are 8, and 5000 >> 7 is 39.
void putVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Shortest form only, at most 64 bits.
bool getVarint(std::string_view text, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= text.size()) return false;
        const auto byte = static_cast<unsigned char>(text[at++]);
        const std::uint64_t part = byte & 0x7f;
        // The tenth byte has room for bit 63 alone; a larger part would be shifted out of the word
        // unnoticed.
        if (shift == 63 && part > 1) return false;
        value |= part << shift;
        // A final byte of zero adds nothing to the value, so a shorter form exists and this one is
        // refused. Only the number 0 itself ends in a zero byte, as its first.
        if (!(byte & 0x80)) return shift == 0 || part != 0;
    }
    return false;
}

}  // namespace

constexpr std::uint64_t prime1 = 0x9e3779b185ebca87ull;
constexpr std::uint64_t prime2 = 0xc2b2ae3d27d4eb4full;

void ChunkHash::stripe(const unsigned char* bytes) {
    for (int lane = 0; lane < 4; ++lane) {
        lanes[lane] = rotl(lanes[lane] + load64(bytes + 8 * lane) * prime2, 31) * prime1;
    }
}

void ChunkHash::add(const char* bytes, std::size_t count) {
    auto* in = reinterpret_cast<const unsigned char*>(bytes);
    length += count;
    // Bytes left from the last call come first: they are filled up to a whole stripe, so the hash
    // does not depend on how the input was split.
    if (tailSize > 0) {
        const std::size_t take = std::min(count, sizeof(tail) - tailSize);
        std::memcpy(tail + tailSize, in, take);
        tailSize += take;
        in += take;
        count -= take;
        if (tailSize < sizeof(tail)) return;
        stripe(tail);
        tailSize = 0;
    }
    for (; count >= 32; in += 32, count -= 32) stripe(in);
    // At most 31 bytes are left here, so the tail always has room for more at the next call.
    std::memcpy(tail, in, count);
    tailSize = count;
}

// Works on a copy of the state, so it can be read midway and more bytes added afterwards.
std::uint64_t ChunkHash::value() const {
    std::uint64_t h =
        rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
    // The last tail word is padded with zeros below; mixing in the length keeps "a" apart from "a"
    // followed by a zero byte.
    h ^= length;
    for (std::size_t at = 0; at < tailSize; at += 8) {
        unsigned char word[8] = {};
        std::memcpy(word, tail + at, std::min<std::size_t>(8, tailSize - at));
        h = rotl(h ^ (load64(word) * prime2), 27) * prime1;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

std::uint64_t chunkHash(const char* bytes, std::size_t count) {
    ChunkHash hash;
    hash.add(bytes, count);
    return hash.value();
}

// For an average of 8192 (2 to the 13th) the masks take 15 and 11 top bits, so a tested byte ends
// a chunk about once in 32768 below the average and once in 2048 from there on. countr_zero()
// gives the exponent only because the average is a power of two.
Chunker::Chunker(ChunkParameters parameters)
    : parameters(parameters),
      maskBefore(topBits(std::countr_zero(parameters.average) + 2)),
      maskAfter(topBits(std::countr_zero(parameters.average) - 2)) {}

void Chunker::add(const char* bytes, std::size_t count, const Found& found) {
    auto* in = reinterpret_cast<const unsigned char*>(bytes);
    const std::size_t minimum = parameters.minimum, average = parameters.average,
                      maximum = parameters.maximum;
    // The gear hash forgets a byte 64 steps after it: bytes more than 64 before the minimum
    // size cannot change any boundary test and are only hashed.
    const std::size_t warm = minimum - 64;
    // Locals: members would be reloaded after every byte read through `in`.
    std::uint64_t gear = this->gear;
    std::size_t size = this->size;  // of the chunk under way
    std::size_t i = 0;
    std::size_t start = 0;  // of the part of `bytes` in the chunk under way
    // Feeds bytes up to `limit` bytes into the chunk (but not past `count`), testing each new
    // gear value with `mask` from `tested` bytes on; true at a boundary.
    auto feed = [&](std::size_t limit, std::uint64_t mask, bool tested) {
        // Stops at the end of the block or where the chunk reaches `limit`, whichever comes first.
        // Each caller below has `size` under its limit, so the subtraction cannot wrap.
        const std::size_t end = std::min(count, i + (limit - size));
        const std::size_t from = i;
        bool cut = false;
        if (!tested) {
            for (; i < end; ++i) gear = (gear << 1) + gearTable[in[i]];
        } else {
            while (i < end) {
                gear = (gear << 1) + gearTable[in[i++]];
                if ((gear & mask) == 0) {
                    cut = true;
                    break;
                }
            }
        }
        size += i - from;
        return cut;
    };
    // Each pass runs one phase of the chunk under way. With the default sizes, bytes up to 1984
    // are skipped, those up to 2047 only warm the gear, 2048 to 8191 are tested with the harder
    // mask, and 8192 to 65536 with the easier one.
    while (i < count) {
        bool cut = false;
        if (size < warm) {
            const std::size_t skip = std::min(count - i, warm - size);
            i += skip;
            size += skip;
            continue;
        }
        // One byte short of the minimum, because the next byte fed is the first whose gear value
        // may end a chunk, which then has exactly the minimum size.
        if (size < minimum - 1) {
            feed(minimum - 1, 0, false);
        } else if (size < average - 1) {
            cut = feed(average - 1, maskBefore, true);
        } else if (size < maximum) {
            // The size test forces a cut when no gear value made one. Without it a chunk at the
            // maximum would fit no branch and the loop would stop advancing.
            cut = feed(maximum, maskAfter, true) || size == maximum;
        }
        if (!cut) continue;
        // Adds just this block's share of the chunk; any earlier share was hashed at the end of
        // the previous calls.
        hash.add(bytes + start, i - start);
        found(Chunk{hash.value(), static_cast<std::uint32_t>(size)});
        hash = ChunkHash{};
        gear = 0;
        size = 0;
        start = i;
    }
    this->gear = gear;
    this->size = static_cast<std::uint32_t>(size);
    // The unfinished chunk's bytes are hashed now, since the next call gets a different block and
    // cannot reach back to these.
    hash.add(bytes + start, count - start);
}

// The last chunk may be shorter than the minimum. The reset leaves the object ready for another
// stream.
void Chunker::finish(const Found& found) {
    if (size > 0) found(Chunk{hash.value(), size});
    hash = ChunkHash{};
    gear = 0;
    size = 0;
}

ChunkIndex chunkIndexOf(std::string_view content, ChunkParameters parameters) {
    ChunkIndex index{parameters, content.size(), {}};
    Chunker chunker(parameters);
    auto keep = [&](const Chunk& chunk) { index.chunks.push_back(chunk); };
    chunker.add(content.data(), content.size(), keep);
    chunker.finish(keep);
    return index;
}

bool validParameters(const ChunkParameters& p) {
    return p.minimum >= smallestMinimum && std::has_single_bit(p.average) &&
           p.minimum <= p.average && p.average <= p.maximum && p.maximum <= largestMaximum;
}

// For 5000 bytes: 8 + 1 + 50 for the header and (4 + 1) * 12 for the chunks, 119 in all. Four
// bytes hold any chunk size, as 16 MiB is below 2 to the 28th.
std::uint64_t indexLimit(std::uint64_t size) {
    // Header: magic, version and five varints; per chunk a size of at most 4 bytes and a hash.
    return sizeof(magic) + 1 + 5 * 10 + (size / smallestMinimum + 1) * (4 + 8);
}

std::string writeIndex(const ChunkIndex& index) {
    std::string out(magic, sizeof(magic));
    out.push_back(static_cast<char>(version));
    putVarint(out, index.parameters.minimum);
    putVarint(out, index.parameters.average);
    putVarint(out, index.parameters.maximum);
    putVarint(out, index.size);
    putVarint(out, index.chunks.size());
    for (const auto& chunk : index.chunks) {
        putVarint(out, chunk.size);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(chunk.hash >> (8 * i)));
    }
    return out;
}

// `index` is assigned only after every check has passed, so a refused text leaves the caller's
// value as it was.
bool parseIndex(std::string_view text, std::uint64_t size, ChunkIndex& index) {
    if (text.size() > indexLimit(size) || text.size() < sizeof(magic) + 1 ||
        text.substr(0, sizeof(magic)) != std::string_view(magic, sizeof(magic)) ||
        static_cast<unsigned char>(text[sizeof(magic)]) != version) {
        return false;
    }
    std::size_t at = sizeof(magic) + 1;
    std::uint64_t minimum, average, maximum, contentSize, count;
    if (!getVarint(text, at, minimum) || !getVarint(text, at, average) ||
        !getVarint(text, at, maximum) || !getVarint(text, at, contentSize) ||
        !getVarint(text, at, count)) {
        return false;
    }
    if (maximum > largestMaximum || contentSize != size) return false;
    ChunkIndex parsed;
    parsed.parameters = {static_cast<std::uint32_t>(minimum), static_cast<std::uint32_t>(average),
                         static_cast<std::uint32_t>(maximum)};
    parsed.size = size;
    if (!validParameters(parsed.parameters)) return false;
    // Every chunk takes at least 9 bytes: a count the text cannot hold is refused before any
    // memory is set aside for it.
    if (count > (text.size() - at) / 9 || (size > 0) != (count > 0)) return false;
    parsed.chunks.reserve(count);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t chunkSize;
        // Only the last chunk may be below the minimum. The final test makes sure that the eight
        // hash bytes read next are there.
        if (!getVarint(text, at, chunkSize) || chunkSize == 0 || chunkSize > maximum ||
            (i + 1 < count && chunkSize < minimum) || text.size() - at < 8) {
            return false;
        }
        std::uint64_t hash = 0;
        for (int b = 7; b >= 0; --b) hash = (hash << 8) | static_cast<unsigned char>(text[at + b]);
        at += 8;
        total += chunkSize;
        // Checked at every chunk, so the running total stays near `size` and cannot overflow.
        if (total > size) return false;
        parsed.chunks.push_back({hash, static_cast<std::uint32_t>(chunkSize)});
    }
    if (total != size || at != text.size()) return false;
    index = std::move(parsed);
    return true;
}

}  // namespace update
