/*
 * Decodes a patch as it arrives: add() gathers headers in pending_ and feeds compressed bytes to
 * one inflater, with stage_ telling which of the two comes next. After the patch header, each
 * block brings its own header and up to three zlib streams: control, diff and extra, in that
 * order. Control is checked as soon as it is whole, because its entries fix the sizes of the other
 * two. Old bytes are read and new ones written only once all the block's streams have passed their
 * checks. Whatever goes wrong ends in fail(), and the failed stage is final.
 */
#include "patch/patch_apply.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace patch {
namespace {

// New bytes leave in runs of at most this many, so a full 4 MiB block goes out in 16 writes.
constexpr std::size_t outputBuffer = 256 << 10;

// Little-endian whatever the host's order: bytes 01 02 00 00 give 513. Each byte is widened before
// its shift, since 0x80 or more shifted by 24 as an int would run into the sign bit.
std::uint32_t readU32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint64_t readU64(const unsigned char* p) {
    return std::uint64_t{readU32(p)} | std::uint64_t{readU32(p + 4)} << 32;
}

// High four bits first, so 0x0a becomes "0a" and keeps its zero.
std::string hex(const Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string describe(std::uint64_t size, const Digest& digest) {
    return hex(digest) + " (" + std::to_string(size) + " bytes)";
}

}  // namespace

// The zeroed z_stream_s makes inflateInit() use zlib's own allocators. The inflater is set up only
// when the first stream starts.
PatchApplier::PatchApplier(const Contents& contents, ReadOld readOld, WriteNew writeNew)
    : contents_(contents),
      readOld_(std::move(readOld)),
      writeNew_(std::move(writeNew)),
      zlib_(std::make_unique<z_stream_s>()) {}

// Defined here because deleting zlib_ needs the whole type, which the header only declares.
// inflateEnd() may run only after inflateInit() succeeded, which zlibReady_ records.
PatchApplier::~PatchApplier() {
    if (zlibReady_) inflateEnd(zlib_.get());
}

// Returns false so that a caller can refuse and return in one statement. Swapping with an empty
// vector gives the memory back, where clear() would keep the capacity. target_ may dangle
// afterwards, so nothing may be inflated past this point.
bool PatchApplier::fail(Fault fault, std::string error) {
    stage_ = Stage::failed;
    fault_ = fault;
    error_ = std::move(error);
    // A refused patch holds nothing more.
    std::vector<char>().swap(control_);
    std::vector<char>().swap(data_);
    std::vector<char>().swap(out_);
    return false;
}

bool PatchApplier::blockFail(const std::string& error) {
    return fail(Fault::malformed, "patch block " + std::to_string(block_) + ": " + error);
}

// Each turn consumes what the current stage can use and no more, so one piece may finish a header,
// several streams and a block, while single bytes give the same result.
bool PatchApplier::add(const char* bytes, std::size_t size) {
    while (size > 0) {
        switch (stage_) {
            case Stage::failed:
                return false;
            case Stage::done:
                return fail(Fault::malformed, "the patch goes on after its last block");
            case Stage::header:
            case Stage::blockHeader: {
                // pending_ is emptied after each parsed header, so need is above 0 here. With 15
                // of a block header's 20 bytes gathered and 7 arriving, take is 5 and the last 2
                // go to the control stream.
                const std::size_t need =
                    (stage_ == Stage::header ? headerSize : blockHeaderSize) - pending_.size();
                const std::size_t take = std::min(need, size);
                pending_.append(bytes, take);
                bytes += take;
                size -= take;
                // Said as soon as it shows: an error page in place of a patch is often short.
                if (stage_ == Stage::header && pending_.size() >= sizeof magic &&
                    std::memcmp(pending_.data(), magic, sizeof magic) != 0)
                    return fail(Fault::malformed, "not a patch (it does not start with MXPATCH)");
                if (take == need && !(stage_ == Stage::header ? parseHeader() : parseBlockHeader()))
                    return false;
                break;
            }
            case Stage::control:
            case Stage::diff:
            case Stage::extra: {
                // Stops at the stream's compressed size, as the byte after it belongs to the next
                // stream or header.
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(streamLeft_, size));
                if (!inflateSome(bytes, take)) return false;
                bytes += take;
                size -= take;
                streamLeft_ -= take;
                // streamEnded() may pass over absent streams and even apply the block, so stage_
                // and streamLeft_ must be read afresh on the next turn.
                if (streamLeft_ == 0 && !streamEnded()) return false;
                break;
            }
        }
    }
    // Matters for an empty piece, which skips the loop: a patch refused earlier must still answer
    // false.
    return stage_ != Stage::failed;
}

// An earlier fault keeps its own message. The count is of bytes delivered, so a patch cut inside
// its second block reports what the first one wrote.
bool PatchApplier::finish() {
    if (stage_ == Stage::failed) return false;
    if (stage_ != Stage::done) {
        return fail(Fault::malformed, stage_ == Stage::header
                                          ? "the patch is cut short in its header"
                                          : "the patch is cut short after " +
                                                std::to_string(written_) + " of " +
                                                std::to_string(contents_.newSize) + " new bytes");
    }
    return true;
}

// Needs the whole header: version at 8, sizes at 12 and 20, digests at 28 and 60, ending at 92.
bool PatchApplier::parseHeader() {
    const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
    const std::uint32_t patchVersion = readU32(p + 8);
    if (patchVersion != version) {
        return fail(Fault::malformed, "patch version " + std::to_string(patchVersion) +
                                          " is not supported (only " + std::to_string(version) +
                                          ")");
    }
    const std::uint64_t oldSize = readU64(p + 12);
    const std::uint64_t newSize = readU64(p + 20);
    Digest oldDigest, newDigest;
    std::memcpy(oldDigest.data(), p + 28, 32);
    std::memcpy(newDigest.data(), p + 60, 32);
    // Once both sides match, the later bounds can be taken from contents_ rather than from the
    // patch.
    if (oldSize != contents_.oldSize || oldDigest != contents_.oldSha256) {
        return fail(Fault::otherContents, "the patch applies to " + describe(oldSize, oldDigest) +
                                              ", not to " +
                                              describe(contents_.oldSize, contents_.oldSha256));
    }
    if (newSize != contents_.newSize || newDigest != contents_.newSha256) {
        return fail(Fault::otherContents, "the patch makes " + describe(newSize, newDigest) +
                                              ", not " +
                                              describe(contents_.newSize, contents_.newSha256));
    }
    // The sizes equal the caller's by now, so this limits those too. parseControl() relies on it
    // to compare positions without overflow.
    if (oldSize >= maxContentSize || newSize >= maxContentSize)
        return fail(Fault::malformed, "the patch joins contents over the size limit");
    pending_.clear();
    // A new content of no bytes has no blocks, so the header is the whole patch.
    stage_ = newSize == 0 ? Stage::done : Stage::blockHeader;
    return true;
}

// Bounds all five numbers of the header before any of them sizes a buffer.
bool PatchApplier::parseBlockHeader() {
    const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
    ++block_;
    output_ = readU32(p);
    controlSize_ = readU32(p + 4);
    for (int i = 0; i < 3; ++i) compressed_[i] = readU32(p + 8 + 4 * i);
    pending_.clear();

    // At least 1, since a block header is awaited only while made_ is short of the new size. With
    // 7 of 10 bytes made, the next block may make 1 to 3.
    const std::uint64_t left = contents_.newSize - made_;
    if (output_ == 0 || output_ > maxBlockOutput || output_ > left) {
        return blockFail("makes " + std::to_string(output_) + " bytes, not 1 to " +
                         std::to_string(std::min<std::uint64_t>(maxBlockOutput, left)));
    }
    // Every entry makes a byte at least, so more entries than output bytes cannot be right.
    if (controlSize_ == 0 || controlSize_ % controlEntrySize != 0 ||
        controlSize_ > maxControlSize || controlSize_ / controlEntrySize > output_) {
        return blockFail("control size " + std::to_string(controlSize_) +
                         " is not a whole number of entries within bounds");
    }
    // Diff and extra may be absent, shown by 0. Their inflated sizes are not known until the
    // control entries are read, so each is held to the limit for the whole output.
    if (compressed_[0] == 0 || compressed_[0] > compressedLimit(controlSize_) ||
        compressed_[1] > compressedLimit(output_) || compressed_[2] > compressedLimit(output_)) {
        return blockFail("compressed sizes " + std::to_string(compressed_[0]) + ", " +
                         std::to_string(compressed_[1]) + " and " + std::to_string(compressed_[2]) +
                         " are out of bounds");
    }
    made_ += output_;
    control_.resize(controlSize_ + 1);
    return startStream(Stage::control);
}

int PatchApplier::streamIndex() const {
    return stage_ == Stage::control ? 0 : stage_ == Stage::diff ? 1 : 2;
}

const char* PatchApplier::streamName() const {
    return stage_ == Stage::control ? "the control stream"
           : stage_ == Stage::diff  ? "the diff stream"
                                    : "the extra stream";
}

// stage_ is set first because streamIndex() reads it. Extra bytes land right after the diff bytes
// in data_, so parseControl() must have set both sizes and the buffer before either stream starts.
bool PatchApplier::startStream(Stage stage) {
    stage_ = stage;
    if (stage == Stage::control) {
        target_ = control_.data();
        targetSize_ = controlSize_;
    } else if (stage == Stage::diff) {
        target_ = data_.data();
        targetSize_ = diffSize_;
    } else {
        target_ = data_.data() + diffSize_;
        targetSize_ = extraSize_;
    }
    streamLeft_ = compressed_[streamIndex()];
    produced_ = 0;
    ended_ = false;
    // An empty stream is absent; the control stream never is (checked with the block header).
    if (streamLeft_ == 0) return streamEnded();

    z_stream_s& z = *zlib_;
    // One inflater serves all streams: the first use initialises it, later ones reset it.
    const int status = zlibReady_ ? inflateReset(&z) : inflateInit(&z);
    if (status != Z_OK) return fail(Fault::malformed, "zlib cannot start an inflater");
    zlibReady_ = true;
    return true;
}

bool PatchApplier::inflateSome(const char* bytes, std::size_t size) {
    z_stream_s& z = *zlib_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    z.avail_in = static_cast<uInt>(size);
    while (z.avail_in > 0) {
        // Also catches surplus bytes that arrive in a later piece than the one that ended the
        // stream.
        if (ended_)
            return blockFail(std::string(streamName()) + " ends before its compressed size");
        // The spare byte past the target catches a stream that inflates to more.
        z.next_out = reinterpret_cast<Bytef*>(target_ + produced_);
        // Never 0, as produced_ is at most targetSize_ here, so inflate() has room to go on. For
        // the diff stream the spare byte may be the first place of the extra bytes, which are
        // filled later.
        z.avail_out = static_cast<uInt>(targetSize_ - produced_ + 1);
        const int status = inflate(&z, Z_NO_FLUSH);
        produced_ = targetSize_ + 1 - z.avail_out;
        if (produced_ > targetSize_) {
            return blockFail(std::string(streamName()) + " inflates to more than its " +
                             std::to_string(targetSize_) + " bytes");
        }
        // zlib reports the end only after the Adler-32 check has matched.
        if (status == Z_STREAM_END) {
            ended_ = true;
        } else if (status == Z_NEED_DICT) {
            return blockFail(std::string(streamName()) + " asks for a preset dictionary");
        } else if (status != Z_OK) {
            return blockFail(std::string(streamName()) + " is not valid zlib data (" +
                             (z.msg ? z.msg : "error " + std::to_string(status)) + ")");
        }
    }
    return true;
}

// Runs when a stream's compressed bytes are used up, or at once for an absent stream, which has
// nothing to check. It and startStream() may call each other, but the stages only go forward, so
// the chain ends at applyBlock().
bool PatchApplier::streamEnded() {
    if (compressed_[streamIndex()] != 0) {
        if (!ended_) {
            return blockFail(std::string(streamName()) +
                             " is cut short at the end of its compressed size");
        }
        if (produced_ != targetSize_) {
            return blockFail(std::string(streamName()) + " inflates to " +
                             std::to_string(produced_) + " bytes, not " +
                             std::to_string(targetSize_));
        }
    }
    switch (stage_) {
        case Stage::control:
            return parseControl() && startStream(Stage::diff);
        case Stage::diff:
            return startStream(Stage::extra);
        default:
            return applyBlock();
    }
}

// Walks the entries as applyBlock() will, without touching the old content. The position carries
// over between blocks, so pos starts from oldPos_, but as a copy, leaving the real walk its
// starting point.
bool PatchApplier::parseControl() {
    const auto* p = reinterpret_cast<const unsigned char*>(control_.data());
    const std::size_t count = controlSize_ / controlEntrySize;
    std::uint64_t pos = oldPos_;
    std::uint64_t made = 0;
    diffSize_ = 0;
    extraSize_ = 0;
    for (std::size_t i = 0; i < count; ++i, p += controlEntrySize) {
        const auto seek = static_cast<std::int64_t>(readU64(p));
        const std::uint64_t add = readU32(p + 8);
        const std::uint64_t extra = readU32(p + 12);
        const std::string entry = "control entry " + std::to_string(i + 1);
        if (add + extra == 0) return blockFail(entry + " makes no bytes");
        made += add + extra;
        if (made > output_) {
            return blockFail(entry + " makes bytes past the block's " + std::to_string(output_));
        }
        // pos lies within [0, old size], below 2^48: neither comparison overflows, whatever seek.
        const bool inside = seek < 0 ? static_cast<std::uint64_t>(-(seek + 1)) < pos
                                     : static_cast<std::uint64_t>(seek) <= contents_.oldSize - pos;
        // From position 5, a seek of -5 passes (4 < 5) and reaches 0, while -6 is refused (5 < 5).
        // Adding 1 before negating copes with the most negative seek, which has no positive
        // counterpart.
        if (!inside) {
            return blockFail(entry + " seeks by " + std::to_string(seek) + " from " +
                             std::to_string(pos) + ", out of the old content");
        }
        // A negative seek becomes a huge unsigned number and the sum wraps to the right place: 8
        // plus 2^64 - 5 is 3.
        pos += static_cast<std::uint64_t>(seek);
        if (add > contents_.oldSize - pos) {
            return blockFail(entry + " reads old bytes " + std::to_string(pos) + " to " +
                             std::to_string(pos + add) + ", past the old size " +
                             std::to_string(contents_.oldSize));
        }
        pos += add;
        diffSize_ += add;
        extraSize_ += extra;
    }
    // An excess was refused in the loop, so only a shortfall gets here. Past this check diffSize_
    // + extraSize_ equals output_, which is what data_ is sized by.
    if (made != output_) {
        return blockFail("control entries make " + std::to_string(made) + " bytes, not " +
                         std::to_string(output_));
    }
    // A stream must be absent exactly when the entries want nothing from it; even a valid zlib
    // stream of no bytes is refused. Names are passed in because streamName() would still say
    // control.
    const auto presence = [&](int stream, std::uint64_t size, const char* name) {
        const std::uint32_t compressed = compressed_[stream];
        if ((compressed == 0) != (size == 0)) {
            blockFail(std::string(name) + " takes " + std::to_string(compressed) +
                      " compressed bytes for " + std::to_string(size));
            return false;
        }
        return true;
    };
    if (!presence(1, diffSize_, "the diff stream") || !presence(2, extraSize_, "the extra stream"))
        return false;
    data_.resize(output_ + 1);
    return true;
}

// written_ rises only once the callback has accepted the bytes, and an empty buffer makes no call.
bool PatchApplier::flush() {
    if (outUsed_ == 0) return true;
    if (!writeNew_(out_.data(), outUsed_))
        return fail(Fault::writeFailed, "cannot write the new content");
    written_ += outUsed_;
    outUsed_ = 0;
    return true;
}

// Repeats the walk of parseControl() and relies on its checks, so a change to how entries move the
// position must be made in both.
bool PatchApplier::applyBlock() {
    out_.resize(outputBuffer);
    const auto* p = reinterpret_cast<const unsigned char*>(control_.data());
    const char* diff = data_.data();
    const char* extra = data_.data() + diffSize_;
    for (std::size_t i = 0; i < controlSize_ / controlEntrySize; ++i, p += controlEntrySize) {
        oldPos_ += readU64(p);  // checked by parseControl(); wraps back for a negative seek
        std::size_t add = readU32(p + 8);
        std::size_t extraCount = readU32(p + 12);
        // An entry may be larger than the output buffer, so it is split wherever the buffer fills.
        while (add > 0) {
            if (outUsed_ == out_.size() && !flush()) return false;
            const std::size_t take = std::min(add, out_.size() - outUsed_);
            char* to = out_.data() + outUsed_;
            if (!readOld_(oldPos_, to, take)) {
                return fail(Fault::readFailed,
                            "cannot read the old content at offset " + std::to_string(oldPos_));
            }
            // The old bytes already sit in the output buffer and the diff is added in place,
            // modulo 256: 'c' plus 1 gives 'd', 0xff plus 1 gives 0.
            for (std::size_t k = 0; k < take; ++k) {
                to[k] = static_cast<char>(static_cast<unsigned char>(to[k]) +
                                          static_cast<unsigned char>(diff[k]));
            }
            diff += take;
            oldPos_ += take;
            outUsed_ += take;
            add -= take;
        }
        while (extraCount > 0) {
            if (outUsed_ == out_.size() && !flush()) return false;
            const std::size_t take = std::min(extraCount, out_.size() - outUsed_);
            std::memcpy(out_.data() + outUsed_, extra, take);
            extra += take;
            outUsed_ += take;
            extraCount -= take;
        }
    }
    // Emptying the buffer here makes written_ equal made_ between blocks.
    if (!flush()) return false;
    stage_ = made_ == contents_.newSize ? Stage::done : Stage::blockHeader;
    return true;
}

}  // namespace patch
