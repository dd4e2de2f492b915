// The binary patch between two contents (the store's patches/): what turns an old content a
// player holds into the new one, and the constants both sides of the format share.
//
// Format, version 1. Binary, every number little-endian, no padding.
//
//   header (92 bytes):
//     magic          8 bytes  "MXPATCH\0"
//     version        u32      1
//     old size       u64      the content the patch applies to
//     new size       u64      the content it makes
//     old SHA-256    32 bytes
//     new SHA-256    32 bytes
//   then blocks, until they have made exactly `new size` bytes (none when it is 0), and nothing
//   after the last one. A block (20-byte header, then three zlib streams):
//     output         u32      bytes this block makes, 1..maxBlockOutput
//     control size   u32      inflated size of the control stream, a positive multiple of 16,
//                             at most maxControlSize and 16 * output
//     control zlib   u32      compressed size of the control stream, 1..compressedLimit(control)
//     diff zlib      u32      compressed size of the diff stream, 0..compressedLimit(output)
//     extra zlib     u32      compressed size of the extra stream, 0..compressedLimit(output)
//     the control, diff and extra streams, each a whole zlib stream (RFC 1950, no preset
//     dictionary) of exactly its compressed size that inflates to exactly its size.
//   Control entries (16 bytes each): seek i64 (two's complement), add u32, extra u32.
//     add + extra >= 1, and the entries of a block add up to its output exactly. The diff stream
//     holds the sum of the adds, the extra stream the sum of the extras; a stream whose inflated
//     size is 0 is absent (compressed size 0), any other is present.
//
// Applying: a position in the old content starts at 0 and carries over from block to block. Per
// control entry: pos += seek; output old[pos .. pos+add) each byte plus the next diff byte (mod
// 256), pos += add; then output the next `extra` bytes of the extra stream. pos stays within
// [0, old size] and the read within the old content. The seek comes first so that an encoder
// never needs an entry that makes no bytes only to move.
//
// Blocks bound what a decoder holds (one block's control entries and diff and extra bytes)
// whatever the patch says, and let it apply a patch as the pieces arrive. The digests name the
// contents a patch joins; the made content is judged by its own SHA-256, as every download is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace patch {

using Digest = std::array<unsigned char, 32>;

inline constexpr char magic[8] = {'M', 'X', 'P', 'A', 'T', 'C', 'H', '\0'};
inline constexpr std::uint32_t version = 1;

inline constexpr std::size_t headerSize = 8 + 4 + 8 + 8 + 32 + 32;
inline constexpr std::size_t blockHeaderSize = 5 * 4;
inline constexpr std::size_t controlEntrySize = 4 + 4 + 8;

// Neither size may reach this: positions stay far from overflow in 64-bit arithmetic.
inline constexpr std::uint64_t maxContentSize = std::uint64_t{1} << 48;
inline constexpr std::uint32_t maxBlockOutput = 4u << 20;
// 65536 entries: a block of many short matches ends early rather than hold more.
inline constexpr std::uint32_t maxControlSize = 1u << 20;

// What a zlib stream of `size` inflated bytes may take at most: above zlib's own worst case for
// stored data, so a stream cannot be padded with empty blocks without end.
constexpr std::uint64_t compressedLimit(std::uint64_t size) { return size + size / 1024 + 64; }

}  // namespace patch
