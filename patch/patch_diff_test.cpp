// Round trips: what the encoder makes, the decoder applies back to the new content exactly, in
// pieces of any size, and small where the contents share their bytes.
#include "patch/patch_diff.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>

#include "launcher/sha256.h"
#include "patch/apply_in_pieces.h"

namespace patch {
namespace {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

Digest digestOf(const std::string& content) {
    const std::string hex = sha256Of(content);
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return digest;
}

// A program linked again with its code moved: a piece inserted, and every few dozen bytes a
// 4-byte little-endian address shifted by the same amount.
std::string relinked(std::string program) {
    program.insert(program.size() / 3, randomBytes(4096, 8));
    std::mt19937 random(9);
    for (std::size_t at = 0; at + 4 <= program.size(); at += 16 + random() % 96) {
        std::uint32_t word;
        std::memcpy(&word, program.data() + at, 4);
        word += 0x2340;
        std::memcpy(program.data() + at, &word, 4);
    }
    return program;
}

// 24-byte slices of `old` in random order: more entries than one block may hold.
std::string slicesOf(const std::string& old, std::size_t size) {
    std::mt19937 random(10);
    std::string out;
    while (out.size() < size) out += old.substr(random() % (old.size() - 24), 24);
    return out;
}

TEST(PatchDiffTest, PatchesApplyBackExactlyAndStaySmall) {
    const std::string base = randomBytes(256 << 10, 1);
    const std::string program = randomBytes(1 << 20, 2);
    const std::string large = randomBytes(9 << 20, 3);
    std::string edited = large;
    edited.replace(5 << 20, 3000, randomBytes(3000, 4));
    edited.insert(8 << 20, "inserted");
    std::string inserted = base, deleted = base;
    inserted.insert(100000, randomBytes(1000, 5));
    deleted.erase(100000, 10000);
    const std::string moved = base.substr(base.size() / 2) + base.substr(0, base.size() / 2);
    const std::string other = randomBytes(64 << 10, 6);
    // Every position matches as well as every other of its phase.
    std::string periodic;
    while (periodic.size() < (256 << 10)) periodic += "0123456";
    std::string repeated = periodic;
    repeated.insert(1000, "XYZ");
    for (std::size_t at = 0; at < repeated.size(); at += 4096) repeated[at] = '#';

    struct Case {
        const char* name;
        const std::string& old;
        std::string made;
        std::size_t limit;  // the patch's size at most
    } cases[] = {
        {"identical", base, base, 2000},
        {"empty old", "", other, other.size() + 300},
        {"empty new", base, "", headerSize},
        {"both empty", "", "", headerSize},
        {"whole replacement", base, other, other.size() + 300},
        {"inserted region", base, inserted, 1000 + 1000},
        {"deleted region", base, deleted, 1000},
        {"moved halves", base, moved, 1000},
        {"a repeating pattern, edited", periodic, repeated, 2000},
        {"relinked program", program, relinked(program), program.size() / 16},
        {"edits across blocks", large, edited, 3000 + 20000},
        {"more entries than a block holds", program, slicesOf(program, 2 << 20), 2 << 20},
    };
    for (const Case& c : cases) {
        std::string patch, error;
        ASSERT_TRUE(makePatch(c.old, c.made, patch, error)) << c.name << ": " << error;
        EXPECT_LE(patch.size(), c.limit) << c.name;
        const Contents contents{c.old.size(), c.made.size(), digestOf(c.old), digestOf(c.made)};
        for (std::size_t piece : {std::size_t{1}, std::size_t{65537}, patch.size()}) {
            const Applied applied = applyInPieces(contents, c.old, patch, piece);
            EXPECT_TRUE(applied.ok) << c.name << ", pieces of " << piece << ": " << applied.error;
            EXPECT_TRUE(applied.output == c.made) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(PatchDiffTest, RefusesAnOldContentOf2GiB) {
    // Address space only: the size is refused before a byte is read.
    const std::size_t size = std::size_t{1} << 31;
    void* old = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(old, MAP_FAILED);
    std::string patch, error;
    EXPECT_FALSE(
        makePatch(std::string_view(static_cast<const char*>(old), size), "new", patch, error));
    EXPECT_EQ(error, "the old content is 2 GiB or more, too large to make a patch from");
    munmap(old, size);
}

}  // namespace
}  // namespace patch
