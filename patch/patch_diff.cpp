#include "patch/patch_diff.h"

#include <divsufsort.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "patch/patch_format.h"

namespace patch {
namespace {

using Index = std::int64_t;

// A match must beat the current old offset by more than this many bytes to be taken: less does
// not pay for a control entry and the seek.
constexpr Index minGain = 8;
// The filter knows the old content by its 8-byte strings: a position whose next 9 bytes hold
// one that is not among them has no match that could be taken (more than minGain bytes).
constexpr Index gram = 8;
static_assert(gram == minGain);
// An exact run at the current offset this long is taken as it is, without a lookup.
constexpr Index exactRun = 32;
// A match this long that was not taken is not looked up again byte by byte (see scan()).
constexpr Index longMatch = 64;
// Measured on relinked executables: level 9 costs little more than 6 here and saves a few
// percent; the diff stream is mostly zero runs.
constexpr int compressionLevel = 9;

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

void putU32(std::string& to, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) to += static_cast<char>(value >> (8 * i));
}

void putU64(std::string& to, std::uint64_t value) {
    putU32(to, static_cast<std::uint32_t>(value));
    putU32(to, static_cast<std::uint32_t>(value >> 32));
}

bool sha256(std::string_view content, unsigned char (&digest)[32]) {
    unsigned int size = 0;
    return EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr) == 1 &&
           size == 32;
}

// Finds longest matches in the old content.
class Matcher {
  public:
    Matcher(const unsigned char* old, Index size) : old_(old), size_(size) {}

    bool build(std::string& error) {
        if (size_ == 0) return true;
        // Left uninitialised: the sort writes every entry.
        sa_ = std::make_unique_for_overwrite<saidx_t[]>(static_cast<std::size_t>(size_));
        if (divsufsort(old_, sa_.get(), static_cast<saidx_t>(size_)) != 0) {
            error = "the suffix sort of the old content failed";
            return false;
        }
        // Where each 2-byte prefix starts in the suffix array; the last suffix, one byte long,
        // counts as followed by a zero, where it sorts.
        buckets_.assign(65537, 0);
        for (Index i = 0; i < size_; ++i) ++buckets_[key(i) + 1];
        for (std::size_t k = 1; k < buckets_.size(); ++k) buckets_[k] += buckets_[k - 1];

        int bits = 16;
        while (bits < 40 && (Index{1} << (bits + 1)) <= size_ * 8) ++bits;
        filterShift_ = 64 - bits;
        filter_.assign(std::size_t{1} << (bits - 6), 0);
        for (Index i = 0; i + gram <= size_; ++i) {
            const std::uint64_t h = hash(old_ + i);
            filter_[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
        return true;
    }

    std::uint64_t bytes() const {
        return (sa_ ? size_ * sizeof(saidx_t) : 0) + buckets_.size() * sizeof(std::uint32_t) +
               filter_.size() * sizeof(std::uint64_t);
    }

    // False when no match of more than 8 bytes can start at `at` (which has 9 bytes): both its
    // 8-byte strings must be in the old content, and two probes miss far more often than one.
    bool mayMatch(const unsigned char* at) const {
        if (filter_.empty()) return false;
        const std::uint64_t h = hash(at), g = hash(at + 1);
        return (filter_[h >> 6] >> (h & 63)) & (filter_[g >> 6] >> (g & 63)) & 1;
    }

    // The length of the longest prefix of needle[0, count) that the old content holds, and in
    // `pos` where.
    Index longest(const unsigned char* needle, Index count, Index& pos) const {
        pos = 0;
        if (size_ == 0 || count == 0) return 0;
        Index lo = 0, hi = size_ - 1;
        if (count >= 2) {
            const unsigned k = unsigned{needle[0]} << 8 | needle[1];
            if (buckets_[k] < buckets_[k + 1]) {
                lo = buckets_[k];
                hi = buckets_[k + 1] - 1;
            }
        }
        Index lcpLo = common(sa_[lo], needle, count, 0);
        Index lcpHi = common(sa_[hi], needle, count, 0);
        while (hi - lo > 1) {
            const Index mid = lo + (hi - lo) / 2;
            const Index at = sa_[mid];
            // Every suffix between lo and hi shares what both ends share with the needle.
            const Index l = common(at, needle, count, std::min(lcpLo, lcpHi));
            if (l < count && (at + l == size_ || old_[at + l] < needle[l])) {
                lo = mid;
                lcpLo = l;
            } else {
                hi = mid;
                lcpHi = l;
            }
        }
        // On a tie the suffix with more old content after it: the match may go on there.
        if (lcpLo > lcpHi || (lcpLo == lcpHi && sa_[lo] < sa_[hi])) {
            pos = sa_[lo];
            return lcpLo;
        }
        pos = sa_[hi];
        return lcpHi;
    }

  private:
    unsigned key(Index i) const {
        return unsigned{old_[i]} << 8 | (i + 1 < size_ ? old_[i + 1] : 0u);
    }

    std::uint64_t hash(const unsigned char* at) const {
        return (load64(at) * 0x9e3779b97f4a7c15ull) >> filterShift_;
    }

    // Common prefix of old[at..] and the needle, known to be at least `from`.
    Index common(Index at, const unsigned char* needle, Index count, Index from) const {
        const unsigned char* a = old_ + at;
        const Index limit = std::min(size_ - at, count);
        Index i = from;
        for (; i + 8 <= limit; i += 8) {
            const std::uint64_t x = load64(a + i) ^ load64(needle + i);
            if (x != 0) return i + std::countr_zero(x) / 8;  // x86-64: little-endian loads
        }
        while (i < limit && a[i] == needle[i]) ++i;
        return i;
    }

    const unsigned char* old_;
    Index size_;
    std::unique_ptr<saidx_t[]> sa_;
    std::vector<std::uint32_t> buckets_;
    std::vector<std::uint64_t> filter_;
    int filterShift_ = 0;
};

// Gathers control entries, diff and extra bytes into blocks and appends each full block to the
// patch, compressed.
class BlockWriter {
  public:
    explicit BlockWriter(std::string& patch) : patch_(patch) {}
    ~BlockWriter() {
        if (ready_) deflateEnd(&zlib_);
    }

    bool start(std::string& error) {
        if (deflateInit2(&zlib_, compressionLevel, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            error = "zlib cannot start a compressor";
            return false;
        }
        ready_ = true;
        return true;
    }

    // One entry as the format has it, split where a block fills.
    bool entry(Index seek, const unsigned char* newBytes, const unsigned char* oldBytes, Index add,
               const unsigned char* extra, Index extraCount, std::string& error) {
        while (add + extraCount > 0) {
            if ((output_ == maxBlockOutput || control_.size() == maxControlSize) && !flush(error))
                return false;
            const Index room = maxBlockOutput - output_;
            const Index a = std::min(add, room);
            const Index e = std::min(extraCount, room - a);
            putU64(control_, static_cast<std::uint64_t>(seek));
            putU32(control_, static_cast<std::uint32_t>(a));
            putU32(control_, static_cast<std::uint32_t>(e));
            const std::size_t at = diff_.size();
            diff_.resize(at + static_cast<std::size_t>(a));
            for (Index i = 0; i < a; ++i)
                diff_[at + static_cast<std::size_t>(i)] =
                    static_cast<char>(newBytes[i] - oldBytes[i]);
            extra_.append(reinterpret_cast<const char*>(extra), static_cast<std::size_t>(e));
            output_ += static_cast<std::uint32_t>(a + e);
            seek = 0;
            newBytes += a;
            oldBytes += a;
            add -= a;
            extra += e;
            extraCount -= e;
        }
        return true;
    }

    bool flush(std::string& error) {
        if (output_ == 0) return true;
        std::string streams[3];
        if (!compress(control_, streams[0], error) || !compress(diff_, streams[1], error) ||
            !compress(extra_, streams[2], error))
            return false;
        putU32(patch_, output_);
        putU32(patch_, static_cast<std::uint32_t>(control_.size()));
        for (const std::string& stream : streams)
            putU32(patch_, static_cast<std::uint32_t>(stream.size()));
        for (const std::string& stream : streams) patch_ += stream;
        peak_ = std::max<std::uint64_t>(peak_, control_.capacity() + diff_.capacity() +
                                                   extra_.capacity() + streams[0].capacity() +
                                                   streams[1].capacity() + streams[2].capacity());
        control_.clear();
        diff_.clear();
        extra_.clear();
        output_ = 0;
        return true;
    }

    // Buffers and the compressor's own state (zlib: 128 KiB window, 256 KiB hash at level 9).
    std::uint64_t bytes() const { return peak_ + (384 << 10); }

  private:
    bool compress(const std::string& raw, std::string& to, std::string& error) {
        if (raw.empty()) return true;  // an empty stream is absent
        to.resize(deflateBound(&zlib_, raw.size()));
        zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        zlib_.avail_in = static_cast<uInt>(raw.size());
        zlib_.next_out = reinterpret_cast<Bytef*>(to.data());
        zlib_.avail_out = static_cast<uInt>(to.size());
        const int status = deflate(&zlib_, Z_FINISH);
        to.resize(to.size() - zlib_.avail_out);
        if (status != Z_STREAM_END || deflateReset(&zlib_) != Z_OK ||
            to.size() > compressedLimit(raw.size())) {
            error = "zlib cannot compress a block";
            return false;
        }
        return true;
    }

    std::string& patch_;
    z_stream zlib_{};
    bool ready_ = false;
    std::string control_, diff_, extra_;
    std::uint32_t output_ = 0;
    std::uint64_t peak_ = 0;
};

class Differ {
  public:
    Differ(std::string_view oldContent, std::string_view newContent, BlockWriter& writer)
        : old_(reinterpret_cast<const unsigned char*>(oldContent.data())),
          new_(reinterpret_cast<const unsigned char*>(newContent.data())),
          oldSize_(static_cast<Index>(oldContent.size())),
          newSize_(static_cast<Index>(newContent.size())),
          matcher_(old_, oldSize_),
          writer_(writer) {}

    bool run(std::string& error) { return matcher_.build(error) && scan(error); }
    std::uint64_t bytes() const { return matcher_.bytes(); }

  private:
    // Whether new[at] agrees with the old byte `offset` away.
    bool agrees(Index at, Index offset) const {
        const Index o = at + offset;
        return o >= 0 && o < oldSize_ && old_[o] == new_[at];
    }

    // How many bytes from new[at] on agree exactly with the old bytes `offset` away.
    Index run(Index at, Index offset) const {
        const Index o = at + offset;
        if (o < 0 || o >= oldSize_) return 0;
        const Index limit = std::min(oldSize_ - o, newSize_ - at);
        Index i = 0;
        for (; i + 8 <= limit; i += 8) {
            const std::uint64_t x = load64(old_ + o + i) ^ load64(new_ + at + i);
            if (x != 0) return i + std::countr_zero(x) / 8;
        }
        while (i < limit && old_[o + i] == new_[at + i]) ++i;
        return i;
    }

    Index find(Index scan, Index& pos) const {
        if (scan + gram < newSize_ && !matcher_.mayMatch(new_ + scan)) return 0;
        return matcher_.longest(new_ + scan, newSize_ - scan, pos);
    }

    bool scan(std::string& error) {
        Index scan = 0, len = 0, pos = 0;
        // The last taken match: where it starts in both contents, and their distance.
        Index lastScan = 0, lastPos = 0, lastOffset = 0;
        Index decoderPos = 0;  // where the decoder's old position stands
        while (scan < newSize_) {
            scan += len;
            // How many bytes of [scan, counted) agree at the last offset.
            Index score = 0;
            Index counted = scan;
            for (; scan < newSize_; ++scan) {
                // A long exact run at the last offset is skipped without a lookup: a match that
                // beats it runs past its end, where the next lookup meets it.
                if (const Index exact = run(scan, lastOffset); exact >= exactRun) {
                    len = score = exact;
                    break;
                }
                len = find(scan, pos);
                for (; counted < scan + len; ++counted) score += agrees(counted, lastOffset);
                if ((len == score && len != 0) || len > score + minGain) break;
                // The same alignment cannot win further in, and a better one runs past this
                // match's end, where the search meets it and the backward extension recovers
                // its start: so a long match is not looked up again at every byte.
                const Index next = len >= longMatch ? scan + len - minGain : scan + 1;
                for (; scan < next - 1; ++scan) score -= agrees(scan, lastOffset);
                if (counted > scan) {
                    score -= agrees(scan, lastOffset);
                } else {
                    counted = scan + 1;
                }
            }
            // An exact run at the last offset needs no entry: skip over it.
            if (len == score && scan < newSize_) continue;

            // Grow the last match forwards while more than half of its bytes agree.
            Index forward = 0;
            for (Index i = 0, agreed = 0, best = 0;
                 lastScan + i < scan && lastPos + i < oldSize_;) {
                agreed += old_[lastPos + i] == new_[lastScan + i];
                ++i;
                if (2 * agreed - i > 2 * best - forward) {
                    best = agreed;
                    forward = i;
                }
            }
            // And this one backwards over what the last one left. Letting both claim the same
            // bytes would rescan them at every match: quadratic time where runs repeat.
            Index backward = 0;
            if (scan < newSize_) {
                const Index floor = lastScan + forward;
                for (Index i = 1, agreed = 0, best = 0; scan - i >= floor && pos - i >= 0; ++i) {
                    agreed += old_[pos - i] == new_[scan - i];
                    if (2 * agreed - i > 2 * best - backward) {
                        best = agreed;
                        backward = i;
                    }
                }
            }
            const Index extraStart = lastScan + forward;
            if (!writer_.entry(lastPos - decoderPos, new_ + lastScan, old_ + lastPos, forward,
                               new_ + extraStart, scan - backward - extraStart, error))
                return false;
            if (forward > 0 || scan - backward > extraStart) decoderPos = lastPos + forward;
            lastScan = scan - backward;
            lastPos = pos - backward;
            lastOffset = pos - scan;
        }
        return true;
    }

    const unsigned char* old_;
    const unsigned char* new_;
    Index oldSize_, newSize_;
    Matcher matcher_;
    BlockWriter& writer_;
};

}  // namespace

bool makePatch(std::string_view oldContent, std::string_view newContent, std::string& patch,
               std::string& error, std::uint64_t* workingBytes) {
    if (oldContent.size() > maxDiffOldSize) {
        error = "the old content is 2 GiB or more, too large to make a patch from";
        return false;
    }
    if (newContent.size() >= maxContentSize) {
        error = "the new content is too large for a patch";
        return false;
    }
    unsigned char oldDigest[32], newDigest[32];
    if (!sha256(oldContent, oldDigest) || !sha256(newContent, newDigest)) {
        error = "cannot compute a SHA-256";
        return false;
    }
    patch.clear();
    patch.append(magic, sizeof magic);
    putU32(patch, version);
    putU64(patch, oldContent.size());
    putU64(patch, newContent.size());
    patch.append(reinterpret_cast<const char*>(oldDigest), 32);
    patch.append(reinterpret_cast<const char*>(newDigest), 32);

    BlockWriter writer(patch);
    Differ differ(oldContent, newContent, writer);
    if (!writer.start(error) || !differ.run(error) || !writer.flush(error)) return false;
    if (workingBytes) *workingBytes = differ.bytes() + writer.bytes();
    return true;
}

}  // namespace patch
