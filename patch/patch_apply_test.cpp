// The decoder on patches written by hand, so that every bound can be broken on purpose. Runs on
// both platforms; the round trips through the encoder are in patch_diff_test.cpp.
#include "patch/patch_apply.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "patch/apply_in_pieces.h"

namespace patch {
namespace {

// One control entry: move the old position by `seek`, combine `add` old bytes with as many diff
// bytes, then append `extra` bytes from the extra stream.
struct Entry {
    std::int64_t seek;
    std::uint32_t add;
    std::uint32_t extra;
};

// Low byte first, as readU32() expects: 513 becomes 01 02 00 00.
std::string u32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

std::string u64(std::uint64_t value) {
    return u32(static_cast<std::uint32_t>(value)) + u32(static_cast<std::uint32_t>(value >> 32));
}

// A whole zlib stream of `raw`, with a preset dictionary when one is given.
std::string zlib(std::string_view raw, std::string_view dictionary = {}) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    if (!dictionary.empty()) {
        // Must come after deflateInit() and before deflate(). The stream then names a dictionary
        // in its header, which inflate() answers with Z_NEED_DICT.
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    }
    // deflateBound() leaves room to finish in a single call, so Z_STREAM_END is expected at once;
    // the unused tail is cut off below.
    std::string out(deflateBound(&z, raw.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Checks nothing, so entries that seek out of the old content or make no bytes can be written too.
std::string control(const std::vector<Entry>& entries) {
    std::string bytes;
    for (const Entry& e : entries)
        bytes += u64(static_cast<std::uint64_t>(e.seek)) + u32(e.add) + u32(e.extra);
    return bytes;
}

Digest filled(unsigned char byte) {
    Digest digest;
    digest.fill(byte);
    return digest;
}

// Takes the contents and version as arguments so that a header can disagree with what the applier
// is given.
std::string header(const Contents& c, std::uint32_t patchVersion = version) {
    return std::string(magic, sizeof magic) + u32(patchVersion) + u64(c.oldSize) + u64(c.newSize) +
           std::string(c.oldSha256.begin(), c.oldSha256.end()) +
           std::string(c.newSha256.begin(), c.newSha256.end());
}

// A stream as the format has it: absent when it holds nothing.
std::string stream(std::string_view raw) { return raw.empty() ? std::string() : zlib(raw); }

// A block as its header states it, streams as given.
std::string rawBlock(std::uint32_t output, std::uint32_t controlSize, const std::string& c,
                     const std::string& d, const std::string& e) {
    // The compressed sizes follow from the strings, while output and controlSize are free to
    // contradict them.
    return u32(output) + u32(controlSize) + u32(static_cast<std::uint32_t>(c.size())) +
           u32(static_cast<std::uint32_t>(d.size())) + u32(static_cast<std::uint32_t>(e.size())) +
           c + d + e;
}

// A block whose output is what its entries make.
std::string block(const std::vector<Entry>& entries, std::string_view diff,
                  std::string_view extra) {
    // Summed from the entries, so that a block built here cannot be refused for a wrong output or
    // control size total, only for what its entries or streams hold.
    std::uint32_t output = 0;
    for (const Entry& e : entries) output += e.add + e.extra;
    const std::string c = control(entries);
    return rawBlock(output, static_cast<std::uint32_t>(c.size()), zlib(c), stream(diff),
                    stream(extra));
}

// The fixture: old "a..z"; new "abdde" (five old bytes, the third plus one), "XY" (extra), then
// "xyz" (the last old bytes, reached by a seek in a second block).
const std::string oldContent = "abcdefghijklmnopqrstuvwxyz";
const std::string newContent = "abddeXYxyz";
const Contents contents{26, 10, filled(0x11), filled(0x22)};
// The length is given because the literal holds zero bytes, and a constructor taking only the
// pointer would stop at the first. The 1 turns 'c' into 'd'.
const std::string diff1("\0\0\1\0\0", 5);
const std::string diff2("\0\0\0", 3);
// Reads "abcde" and leaves the old position at 5.
const std::string block1 = block({{0, 5, 2}}, diff1, "XY");
// From 5, the seek of 18 reaches 23, and three bytes end at 26, exactly the old size. The extra
// stream is absent.
const std::string block2 = block({{18, 3, 0}}, diff2, "");
// These constants are initialised in the order they are written, so each must stay below the ones
// it is built from.
const std::string good = header(contents) + block1 + block2;

// Copies the fixture's contents and lets the caller alter a field, leaving the shared constant as
// it is.
Contents with(std::function<void(Contents&)> change) {
    Contents c = contents;
    change(c);
    return c;
}

TEST(PatchApplyTest, AppliesWellFormedPatchesInAnyPieces) {
    // With newSize 0, parseHeader() goes straight to the done stage, so no block is awaited and
    // the old content is not read.
    const Contents empty{26, 0, filled(0x11), filled(0x33)};
    struct Case {
        const char* name;
        Contents contents;
        std::string patch;
        std::string made;
    } cases[] = {
        {"two blocks, the old position carried over", contents, good, newContent},
        {"an empty new content: the header alone", empty, header(empty), ""},
    };
    for (const Case& c : cases) {
        // Single bytes split every header and stream, sevens put the cuts at shifting places, and
        // the last size feeds the patch whole.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.patch.size()}) {
            const Applied applied = applyInPieces(c.contents, oldContent, c.patch, piece);
            EXPECT_TRUE(applied.ok) << c.name << ": " << applied.error;
            EXPECT_EQ(applied.output, c.made) << c.name << ", pieces of " << piece;
            EXPECT_EQ(applied.written, c.made.size()) << c.name;
        }
    }
}

// Each case keeps valid whatever is checked before the rule it breaks, so that the intended check
// is the one that answers. Many share Fault::malformed, so `says` is what tells them apart.
TEST(PatchApplyTest, RefusesEveryBrokenBoundWithOneLine) {
    const std::string head = header(contents);
    const std::string diff1z = zlib(diff1);
    // The fixture's patch with only the first block's diff stream replaced: 7 output bytes and 16
    // control bytes still fit the entry {0, 5, 2}.
    const auto withDiff = [&](const std::string& diffz) {
        return head + rawBlock(7, 16, zlib(control({{0, 5, 2}})), diffz, zlib("XY")) + block2;
    };
    // Leaves room for a block one byte over the limit, so the limit itself has to refuse it and
    // not the count of new bytes left.
    const Contents large = with([](Contents& c) { c.newSize = maxBlockOutput + 1; });
    // Given to the applier as its own contents too; otherwise the mismatch would be reported as
    // otherContents before the size limit is reached.
    const Contents huge = with([](Contents& c) { c.newSize = maxContentSize; });
    // The ends of the seek range, where plain negation or signed addition would overflow.
    const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
    std::string corrupt = diff1z;
    // The last byte belongs to the checksum, so all five diff bytes still inflate correctly and
    // only the end of the stream shows the damage.
    corrupt.back() ^= 1;  // the Adler-32 check

    // Numbers in the messages sit just past a bound where they can. A compressed control size of
    // 81 is one over the limit for 16 bytes, and in the read past the old content a seek of 19
    // from 5 reaches 24, where three bytes would end at 27, beyond 26.
    struct Case {
        const char* name;
        std::string patch;
        Fault fault;
        const char* says;
        // Qualified because the member has the same name and would otherwise be initialised from
        // itself.
        Contents contents = patch::contents;
    } cases[] = {
        {"bad magic", "MXPATCHX" + head.substr(8) + block1 + block2, Fault::malformed,
         "not a patch"},
        {"a short page that is no patch", "<html>\n</html>\n", Fault::malformed, "not a patch"},
        {"another version", header(contents, 2) + block1 + block2, Fault::malformed, "version 2"},
        {"another old digest",
         header(with([](Contents& c) { c.oldSha256[31] = 0; })) + block1 + block2,
         Fault::otherContents, "applies to 1111"},
        {"another old size", header(with([](Contents& c) { c.oldSize = 27; })) + block1 + block2,
         Fault::otherContents, "(27 bytes), not to"},
        {"another new digest",
         header(with([](Contents& c) { c.newSha256[0] = 0; })) + block1 + block2,
         Fault::otherContents, "makes 0022"},
        {"another new size", header(with([](Contents& c) { c.newSize = 11; })) + block1 + block2,
         Fault::otherContents, "(11 bytes), not"},
        {"contents over the size limit", header(huge), Fault::malformed, "size limit", huge},
        {"a block over the output limit",
         header(large) + rawBlock(maxBlockOutput + 1, 16, zlib(control({{0, 1, 0}})), "", ""),
         Fault::malformed, "block 1: makes 4194305 bytes", large},
        {"a block past the new size", head + rawBlock(11, 16, "", "", ""), Fault::malformed,
         "makes 11 bytes, not 1 to 10"},
        {"a block that makes nothing", head + rawBlock(0, 16, "", "", ""), Fault::malformed,
         "makes 0 bytes"},
        {"control size not whole entries", head + rawBlock(7, 17, "", "", ""), Fault::malformed,
         "control size 17"},
        {"more entries than output bytes", head + rawBlock(1, 32, "", "", ""), Fault::malformed,
         "control size 32"},
        {"control compressed past its bound",
         head + rawBlock(7, 16, std::string(compressedLimit(16) + 1, 'x'), "", ""),
         Fault::malformed, "compressed sizes 81,"},
        {"diff compressed past its bound",
         head + rawBlock(7, 16, "x", std::string(compressedLimit(7) + 1, 'x'), ""),
         Fault::malformed, "compressed sizes 1, 72"},
        {"an entry that makes nothing", head + block({{0, 0, 0}, {0, 5, 2}}, diff1, "XY") + block2,
         Fault::malformed, "control entry 1 makes no bytes"},
        {"entries past the block's output",
         head + rawBlock(7, 16, zlib(control({{0, 5, 3}})), diff1z, zlib("XYZ")) + block2,
         Fault::malformed, "control entry 1 makes bytes past the block's 7"},
        {"entries short of the block's output",
         head + rawBlock(7, 16, zlib(control({{0, 5, 1}})), diff1z, zlib("X")) + block2,
         Fault::malformed, "control entries make 6 bytes, not 7"},
        {"a read past the old content", head + block1 + block({{19, 3, 0}}, diff2, ""),
         Fault::malformed, "reads old bytes 24 to 27, past the old size 26"},
        {"a seek before the start", head + block1 + block({{-6, 3, 0}}, diff2, ""),
         Fault::malformed, "seeks by -6 from 5"},
        {"a seek past the end", head + block1 + block({{22, 0, 3}}, "", "pqr"), Fault::malformed,
         "seeks by 22 from 5"},
        {"the most negative seek", head + block1 + block({{min64, 3, 0}}, diff2, ""),
         Fault::malformed, "seeks by -9223372036854775808"},
        {"the most positive seek", head + block1 + block({{max64, 3, 0}}, diff2, ""),
         Fault::malformed, "seeks by 9223372036854775807"},
        {"a stream longer than declared", withDiff(zlib(diff1 + '\0')), Fault::malformed,
         "block 1: the diff stream inflates to more than its 5 bytes"},
        {"a stream shorter than declared", withDiff(zlib(diff1.substr(1))), Fault::malformed,
         "the diff stream inflates to 4 bytes, not 5"},
        {"a stream with bytes after its end", withDiff(diff1z + '\0'), Fault::malformed,
         "the diff stream ends before its compressed size"},
        {"a stream cut short", withDiff(diff1z.substr(0, diff1z.size() - 1)), Fault::malformed,
         "the diff stream is cut short"},
        {"a stream that fails its check", withDiff(corrupt), Fault::malformed,
         "the diff stream is not valid zlib data"},
        {"a stream with a preset dictionary", withDiff(zlib(diff1, "abc")), Fault::malformed,
         "preset dictionary"},
        {"an absent stream that holds bytes",
         head + rawBlock(7, 16, zlib(control({{0, 5, 2}})), diff1z, "") + block2, Fault::malformed,
         "the extra stream takes 0 compressed bytes for 2"},
        {"a present stream that holds none",
         head + block1 + rawBlock(3, 16, zlib(control({{18, 3, 0}})), zlib(diff2), zlib("")),
         Fault::malformed, "block 2: the extra stream takes"},
        {"bytes after the last block", good + '\0', Fault::malformed,
         "goes on after its last block"},
        {"cut short in a block", good.substr(0, good.size() - 1), Fault::malformed,
         "cut short after 7 of 10 new bytes"},
        {"cut short in the header", good.substr(0, headerSize - 1), Fault::malformed,
         "cut short in its header"},
    };
    for (const Case& c : cases) {
        // Fed whole or byte by byte, a broken patch must give the same fault and message, wherever
        // the pieces happen to end.
        for (std::size_t piece : {std::size_t{1}, c.patch.size()}) {
            const Applied applied = applyInPieces(c.contents, oldContent, c.patch, piece);
            EXPECT_FALSE(applied.ok) << c.name;
            EXPECT_EQ(applied.fault, c.fault) << c.name;
            EXPECT_NE(applied.error.find(c.says), std::string::npos)
                << c.name << ", pieces of " << piece << ": " << applied.error;
            // Some messages include text that comes from zlib, so the promise of one line is
            // checked for each case.
            EXPECT_EQ(applied.error.find('\n'), std::string::npos) << c.name;
            // Only this fault promises that nothing was written. A patch refused in its second
            // block has already delivered the first block's seven bytes.
            if (c.fault == Fault::otherContents) {
                EXPECT_EQ(applied.written, 0u) << c.name;
            }
        }
    }
}

// Drives PatchApplier directly, since applyInPieces() offers no way to make a callback refuse.
TEST(PatchApplyTest, ACallbackThatSaysNoStopsThePatch) {
    int reads = 0, writes = 0;
    PatchApplier unreadable(
        contents,
        [&](std::uint64_t, char*, std::size_t) {
            ++reads;
            return false;
        },
        [&](const char*, std::size_t) {
            ++writes;
            return true;
        });
    // The refusal comes once the first block's streams are complete and applyBlock() asks for old
    // bytes 0 to 5.
    EXPECT_FALSE(unreadable.add(good.data(), good.size()));
    EXPECT_EQ(unreadable.fault(), Fault::readFailed);
    EXPECT_EQ(unreadable.error(), "cannot read the old content at offset 0");
    // finish() must repeat the refusal without trying the read again, which the count of one
    // confirms.
    EXPECT_FALSE(unreadable.finish());
    EXPECT_EQ(reads, 1);
    // The read failed before anything was flushed. The counter is shared with the second applier
    // below, whose own count relies on this 0.
    EXPECT_EQ(writes, 0);

    PatchApplier unwritable(
        contents,
        [&](std::uint64_t offset, char* bytes, std::size_t size) {
            // Needs no range check: contents states the true size of oldContent, and
            // parseControl() keeps reads within it.
            std::memcpy(bytes, oldContent.data() + offset, size);
            return true;
        },
        [&](const char*, std::size_t) {
            ++writes;
            return false;
        });
    // The first block's seven bytes wait in the output buffer until the flush at its end, so that
    // is where the write is refused, and the second block is not reached.
    EXPECT_FALSE(unwritable.add(good.data(), good.size()));
    EXPECT_EQ(unwritable.fault(), Fault::writeFailed);
    EXPECT_EQ(unwritable.error(), "cannot write the new content");
    // Nothing more is tried once the patch is refused.
    EXPECT_FALSE(unwritable.add(good.data(), good.size()));
    // One write across both add() calls: the second returned at the failed stage.
    EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace patch
