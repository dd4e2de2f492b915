// patch::PatchApplier on any bytes. It must read only within the old content, write exactly the
// new size when it accepts, say why in one line when it refuses, and come to the same outcome and
// bytes whether the patch arrives whole or in two pieces.
//
// The contents expected are the ones the input's header names, so that the fuzzer gets past the
// header; the old content is oldByte(offset), made up on the spot, so any old size can be read.
// The seeds in corpus/patch/ were made by the encoder from that old content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "patch/patch_apply.h"

namespace {

char oldByte(std::uint64_t offset) {
    return static_cast<char>((offset * 31 + (offset >> 8) * 7) & 0xFF);
}

patch::Contents declared(std::string_view input) {
    patch::Contents contents;
    if (input.size() < patch::headerSize) return contents;
    const auto u64 = [&](std::size_t at) {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(input[at + i]);
        return value;
    };
    contents.oldSize = u64(12);
    contents.newSize = u64(20);
    std::memcpy(contents.oldSha256.data(), input.data() + 28, 32);
    std::memcpy(contents.newSha256.data(), input.data() + 60, 32);
    return contents;
}

struct Outcome {
    bool ok = false;
    patch::Fault fault = patch::Fault::none;
    std::string error;
    std::uint64_t written = 0;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of what was written
};

Outcome apply(const patch::Contents& contents, std::string_view input, std::size_t cut) {
    Outcome outcome;
    std::string scratch;
    patch::PatchApplier applier(
        contents,
        [&](std::uint64_t offset, char* bytes, std::size_t size) {
            fuzz::check(offset <= contents.oldSize && size <= contents.oldSize - offset, [&] {
                return "a read of " + std::to_string(size) + " bytes at " + std::to_string(offset) +
                       " past the old size " + std::to_string(contents.oldSize);
            });
            for (std::size_t i = 0; i < size; ++i) bytes[i] = oldByte(offset + i);
            return true;
        },
        [&](const char* bytes, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                outcome.hash =
                    (outcome.hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
            }
            outcome.written += size;
            return true;
        });
    outcome.ok = applier.add(input.data(), cut) &&
                 applier.add(input.data() + cut, input.size() - cut) && applier.finish();
    outcome.fault = applier.fault();
    outcome.error = applier.error();
    fuzz::check(applier.written() == outcome.written,
                [&] { return "written() is not what reached the output"; });
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const patch::Contents contents = declared(input);
    const Outcome whole = apply(contents, input, input.size());
    if (whole.ok) {
        fuzz::check(whole.written == contents.newSize && whole.error.empty() &&
                        whole.fault == patch::Fault::none,
                    [&] { return "an accepted patch did not write exactly the new size"; });
    } else {
        fuzz::check(!whole.error.empty() && whole.error.find('\n') == std::string::npos &&
                        whole.fault != patch::Fault::none,
                    [&] { return "a refusal without one line of error: " + whole.error; });
    }
    const std::size_t cut = size == 0 ? 0 : data[size - 1] * size / 256;
    const Outcome pieces = apply(contents, input, cut);
    fuzz::check(pieces.ok == whole.ok && pieces.fault == whole.fault &&
                    pieces.error == whole.error && pieces.written == whole.written &&
                    pieces.hash == whole.hash,
                [&] {
                    return "in two pieces (cut at " + std::to_string(cut) +
                           ") the outcome differs: " + pieces.error + " | " + whole.error;
                });
    return 0;
}
