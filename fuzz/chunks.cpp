// update::parseIndex on any bytes, and the chunker on any content. An accepted index must be the
// one text that writes it back; the chunker must cover its content in bounded chunks, however the
// bytes are fed.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "update/chunks.h"

namespace {

// The content size an index declares (its fourth number), read leniently so that the parser
// sees the inputs it would be given: the store names the content, the manifest its size.
std::uint64_t declaredSize(std::string_view text) {
    std::size_t at = 9;
    std::uint64_t value = 0;
    for (int field = 0; field < 4; ++field) {
        value = 0;
        for (int shift = 0; at < text.size() && shift < 64; shift += 7) {
            const auto byte = static_cast<unsigned char>(text[at++]);
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if (!(byte & 0x80)) break;
        }
    }
    return value;
}

void checkChunker(std::string_view content) {
    const update::ChunkParameters small{1024, 2048, 8192};
    const update::ChunkIndex whole = update::chunkIndexOf(content, small);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < whole.chunks.size(); ++i) {
        const auto size = whole.chunks[i].size;
        total += size;
        fuzz::check(size >= 1 && size <= small.maximum &&
                        (i + 1 == whole.chunks.size() || size >= small.minimum),
                    [&] { return "a chunk of " + std::to_string(size) + " bytes"; });
    }
    fuzz::check(total == content.size(), [&] { return "the chunks do not cover the content"; });
    // Fed in two parts, cut where the input says.
    const std::size_t cut =
        content.empty() ? 0 : static_cast<unsigned char>(content[0]) * content.size() / 256;
    update::ChunkIndex fed{small, content.size(), {}};
    update::Chunker chunker(small);
    auto keep = [&](const update::Chunk& chunk) { fed.chunks.push_back(chunk); };
    chunker.add(content.data(), cut, keep);
    chunker.add(content.data() + cut, content.size() - cut, keep);
    chunker.finish(keep);
    fuzz::check(fed.chunks == whole.chunks, [&] { return "feeding in parts changed the chunks"; });
    update::ChunkIndex again;
    fuzz::check(update::parseIndex(update::writeIndex(whole), content.size(), again) &&
                    again.chunks == whole.chunks,
                [&] { return "a written index does not read back"; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    update::ChunkIndex index;
    if (update::parseIndex(text, declaredSize(text), index)) {
        fuzz::check(update::writeIndex(index) == text, [&] {
            return "an accepted index is not the text it writes: " + fuzz::show(text);
        });
        fuzz::check(update::validParameters(index.parameters),
                    [&] { return "accepted parameters are not valid"; });
    }
    checkChunker(text);
    return 0;
}
