/*
 * Checks the chunker and the index format against each other on seeded random content, so each run
 * sees the same bytes. The first tests cover chunk sizes, how far an edit spreads and independence
 * from block sizes; the last two take an index through writeIndex() and parseIndex(), first intact
 * and then damaged in one way after another.
 */
#include "update/chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "tests/support.h"

namespace update {
namespace {

using testing_support::randomBytes;

std::set<std::uint64_t> hashesOf(const ChunkIndex& index) {
    std::set<std::uint64_t> hashes;
    for (const auto& chunk : index.chunks) hashes.insert(chunk.hash);
    return hashes;
}

TEST(ChunksTest, ChunksStayWithinTheirBoundsAndCoverTheContent) {
    const std::string content = randomBytes(3 << 20, 1);
    const ChunkIndex index = chunkIndexOf(content);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        const auto& chunk = index.chunks[i];
        EXPECT_LE(chunk.size, defaultChunking.maximum);
        if (i + 1 < index.chunks.size()) {
            EXPECT_GE(chunk.size, defaultChunking.minimum);
        }
        // `total` is still the offset of this chunk here; it moves on only after the hash is
        // compared.
        EXPECT_EQ(chunk.hash, chunkHash(content.data() + total, chunk.size));
        total += chunk.size;
    }
    EXPECT_EQ(total, content.size());
    // Near the average: neither cut at every minimum nor only at the maximum.
    const double mean =
        static_cast<double>(content.size()) / static_cast<double>(index.chunks.size());
    // With an average of 8192 the mean must fall between about 4915 and 13107 bytes.
    EXPECT_GT(mean, defaultChunking.average * 0.6);
    EXPECT_LT(mean, defaultChunking.average * 1.6);
    // Runs of one byte value have no boundaries of their own: they are cut at the maximum.
    const ChunkIndex zeros = chunkIndexOf(std::string(200000, '\0'));
    // The gear restarts at 0 after each cut, so every full chunk of zeros goes the same way:
    // 200000 bytes give three of 65536 and a last one of 3392.
    EXPECT_EQ(zeros.chunks.front().size, defaultChunking.maximum);
}

TEST(ChunksTest, EditsChangeOnlyTheChunksAroundThem) {
    // The seeds differ from the old content's, so the inserted and overwritten bytes cannot pass
    // for old chunks.
    const std::string old = randomBytes(4 << 20, 2);
    std::string edited = old;
    edited.insert(1 << 20, randomBytes(5000, 3));           // an insertion
    edited.replace(2 << 20, 20000, randomBytes(20000, 4));  // an overwrite
    edited.erase(3 << 20, 9000);                            // a deletion
    const std::set<std::uint64_t> before = hashesOf(chunkIndexOf(old));
    const ChunkIndex after = chunkIndexOf(edited);
    std::uint64_t newBytes = 0;
    for (const auto& chunk : after.chunks) {
        if (!before.contains(chunk.hash)) newBytes += chunk.size;
    }
    // 25 KB of new data: each edit costs about one average chunk on top.
    EXPECT_GE(newBytes, 25000u);
    // The bound is 25000 + 49152 + 131072 = 205224 bytes, a small part of the 4 MiB: a chunker
    // that lost its place after an edit would go far beyond it.
    EXPECT_LT(newBytes, 25000u + 6 * defaultChunking.average + 2 * defaultChunking.maximum);
}

TEST(ChunksTest, FeedingInAnyBlocksGivesTheSameChunks) {
    const std::string content = randomBytes(1 << 20, 5);
    const ChunkIndex whole = chunkIndexOf(content);
    // Single bytes put every boundary at the end of a block; 65537 is above the maximum chunk
    // size, so each full block holds at least one cut.
    for (std::size_t block : {1u, 7u, 4096u, 65537u}) {
        ChunkIndex fed;
        Chunker chunker;
        auto keep = [&](const Chunk& chunk) { fed.chunks.push_back(chunk); };
        for (std::size_t at = 0; at < content.size(); at += block) {
            chunker.add(content.data() + at, std::min(block, content.size() - at), keep);
        }
        chunker.finish(keep);
        EXPECT_EQ(fed.chunks, whole.chunks) << "blocks of " << block;
    }
}

TEST(ChunksTest, IndexReadsBackExactly) {
    const std::string content = randomBytes(300000, 6);
    const ChunkIndex index = chunkIndexOf(content, {1024, 4096, 16384});
    ChunkIndex read;
    ASSERT_TRUE(parseIndex(writeIndex(index), content.size(), read));
    EXPECT_EQ(read.parameters, index.parameters);
    EXPECT_EQ(read.chunks, index.chunks);
    // Empty content has no chunks at all, and an index saying so is valid.
    EXPECT_TRUE(parseIndex(writeIndex(ChunkIndex{defaultChunking, 0, {}}), 0, read));
    EXPECT_TRUE(read.chunks.empty());
}

TEST(ChunksTest, DamagedIndexesAreRefused) {
    const ChunkParameters p{1024, 2048, 8192};
    // The last chunk, 1000 bytes, is below the minimum of 1024, which is allowed only in that
    // place.
    const ChunkIndex good{p, 5000, {{1, 2000}, {2, 2000}, {3, 1000}}};
    const std::string text = writeIndex(good);
    ChunkIndex read;
    ASSERT_TRUE(parseIndex(text, 5000, read));
    // Overwrites bytes in place, so the length stays the same and only the changed field can cause
    // the refusal.
    auto edited = [&](std::size_t at, const std::string& bytes) {
        std::string copy = text;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    // Numbers from 128 to 16383 take two varint bytes, so the header is 18 bytes long and the
    // chunk count sits at offset 17.
    const std::size_t header = 9 + 2 + 2 + 2 + 2 + 1;  // magic, version, 1024, 2048, 8192, 5000, 3
    // Three chunks of ten bytes follow the header, so a count of 127 cannot fit in the 30 bytes
    // left. The longer form spells 1024 as 80 88 00 instead of 80 08: the same value with a
    // needless last byte.
    const struct {
        const char* what;
        std::string text;
        std::uint64_t size;
    } cases[] = {
        {"another content size", text, 5001},
        {"other magic", edited(0, "X"), 5000},
        {"a later version", edited(8, "\x02"), 5000},
        {"a byte after the last chunk", text + '\0', 5000},
        {"cut in the last hash", text.substr(0, text.size() - 1), 5000},
        {"a chunk below the minimum", writeIndex({p, 5000, {{1, 1000}, {2, 3000}, {3, 1000}}}),
         5000},
        {"a chunk above the maximum", writeIndex({p, 9000, {{1, 9000}}}), 9000},
        {"an empty chunk", writeIndex({p, 5000, {{1, 2000}, {2, 3000}, {3, 0}}}), 5000},
        {"sizes that do not add up", writeIndex({p, 5000, {{1, 2000}, {2, 2000}}}), 5000},
        {"an average that is no power of two", writeIndex({{1024, 3000, 8192}, 5000, good.chunks}),
         5000},
        {"a minimum below 1024", writeIndex({{512, 2048, 8192}, 5000, good.chunks}), 5000},
        {"a maximum above 16 MiB", writeIndex({{1024, 2048, 32 << 20}, 5000, good.chunks}), 5000},
        {"a count the text cannot hold", edited(header - 1, "\x7f"), 5000},
        {"a number in a longer form than needed",
         text.substr(0, 9) + "\x80\x88\x00" + text.substr(11), 5000},
        {"chunks for an empty content", text, 0},
    };
    for (const auto& c : cases) EXPECT_FALSE(parseIndex(c.text, c.size, read)) << c.what;
    EXPECT_FALSE(parseIndex(std::string(indexLimit(5000) + 1, 'M'), 5000, read))
        << "over the limit";
}

}  // namespace
}  // namespace update
