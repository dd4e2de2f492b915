// Applies a patch (patch_format.h) as its bytes arrive: the caller feeds the pieces in order to
// add(), then calls finish(). The old content is read through a callback at the offsets the patch
// names; the new content leaves in order through another. Standard C++ and zlib only, no platform.
//
// Memory is bounded whatever the patch says: one block's control entries (1 MiB at most), its
// diff and extra bytes (4 MiB), an output buffer (256 KiB) and one zlib inflater.
//
// The patch must name the contents the caller gives (sizes and SHA-256 of both), or it is
// refused as Fault::otherContents before anything is read or written. The applier does not hash
// what it writes: the caller judges the finished file by its SHA-256, as every download is
// judged, and an output the patch made is no more than a proposal until then.
//
// One thread at a time; the callbacks run on the thread that calls add() or finish().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "patch/patch_format.h"

struct z_stream_s;

namespace patch {

// The contents a patch must join.
struct Contents {
    std::uint64_t oldSize = 0;
    std::uint64_t newSize = 0;
    Digest oldSha256{};
    Digest newSha256{};
};

enum class Fault {
    none,
    malformed,      // not a patch, another version, a bound broken, cut short, bytes after it
    otherContents,  // a well-formed patch between other contents than the caller's
    readFailed,     // the old-content callback said no
    writeFailed,    // the output callback said no
};

class PatchApplier {
  public:
    // Fills `size` bytes of the old content from `offset` (always within the old size); false
    // stops the patch.
    using ReadOld = std::function<bool(std::uint64_t offset, char* bytes, std::size_t size)>;
    // Takes the next bytes of the new content; false stops the patch.
    using WriteNew = std::function<bool(const char* bytes, std::size_t size)>;

    PatchApplier(const Contents& contents, ReadOld readOld, WriteNew writeNew);
    ~PatchApplier();
    PatchApplier(const PatchApplier&) = delete;
    PatchApplier& operator=(const PatchApplier&) = delete;

    // Takes the next piece of the patch, of any size, writing what it completes. False once the
    // patch is refused (this piece or an earlier one): error() says why; later calls do nothing.
    bool add(const char* bytes, std::size_t size);
    // True when the patch ended exactly here, every new byte written; false when it is cut
    // short or was refused before.
    bool finish();

    Fault fault() const { return fault_; }
    // One line, empty while nothing is wrong.
    const std::string& error() const { return error_; }
    // New bytes handed to the output callback so far.
    std::uint64_t written() const { return written_; }

  private:
    enum class Stage { header, blockHeader, control, diff, extra, done, failed };

    bool fail(Fault fault, std::string error);
    bool blockFail(const std::string& error);
    bool parseHeader();
    bool parseBlockHeader();
    bool startStream(Stage stage);
    bool inflateSome(const char* bytes, std::size_t size);
    bool streamEnded();
    bool parseControl();
    bool applyBlock();
    bool flush();
    int streamIndex() const;  // into compressed_
    const char* streamName() const;

    Contents contents_;
    ReadOld readOld_;
    WriteNew writeNew_;
    Stage stage_ = Stage::header;
    Fault fault_ = Fault::none;
    std::string error_;

    std::string pending_;  // a header being gathered
    std::unique_ptr<z_stream_s> zlib_;
    bool zlibReady_ = false;

    std::uint64_t block_ = 0;  // counted from 1 in errors
    std::uint32_t output_ = 0;
    std::uint32_t controlSize_ = 0;
    std::uint32_t compressed_[3] = {};  // control, diff, extra
    std::uint64_t diffSize_ = 0;
    std::uint64_t extraSize_ = 0;

    // The stream being inflated: its compressed bytes still to come and where it lands.
    std::uint64_t streamLeft_ = 0;
    char* target_ = nullptr;
    std::uint64_t targetSize_ = 0;
    std::uint64_t produced_ = 0;
    bool ended_ = false;

    // One spare byte each, so a stream longer than declared shows without a second buffer.
    std::vector<char> control_;
    std::vector<char> data_;  // diff bytes, then extra bytes
    std::vector<char> out_;
    std::size_t outUsed_ = 0;

    std::uint64_t oldPos_ = 0;
    std::uint64_t made_ = 0;  // by the blocks whose headers were read
    std::uint64_t written_ = 0;
};

}  // namespace patch
