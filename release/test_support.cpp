/*
 * Runs the release tool inside the test process and turns folders into maps, so a test can compare
 * a store before and after a command. snapshot() walks a folder through the recursive collect(),
 * and filesOf() narrows its result. patchBytes() assembles a binary patch by hand from
 * little-endian numbers, raw digests and zlib streams, and wholePatch() supplies it with true
 * sizes and digests. expectRefusedUntouched() joins these parts: it takes a snapshot, runs
 * publish, then checks the exit code, the error lines and a second snapshot.
 */
#include "release/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <zlib.h>

#include "launcher/file_ops.h"
#include "patch/patch_format.h"
#include "release/tool.h"
#include "tests/support.h"

namespace release_test {

namespace fs = std::filesystem;

Result tool(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    // The console holds references, so both streams must outlive the call.
    release::Console console{out, err, false};
    Result run;
    run.code = release::runTool(arguments, console);
    run.out = out.str();
    run.err = err.str();
    return run;
}

std::string arg(const fs::path& path) { return utf8(path); }

void writeTree(const fs::path& dir, const std::map<std::string, std::string>& files) {
    // Made even for an empty table, so the build folder exists with nothing in it.
    fs::create_directories(dir);
    for (const auto& [path, content] : files) {
        testing_support::writeFile(dir / pathFromUtf8(path), content);
    }
}

namespace {

void collect(const fs::path& dir, const std::string& prefix,
             std::map<std::string, std::string>& result) {
    std::vector<FolderEntry> entries;
    std::string error;
    // A folder that cannot be listed adds nothing below its own entry, and the error text is
    // dropped.
    if (!listFolder(dir, entries, &error)) return;
    for (const auto& entry : entries) {
        const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const fs::path local = dir / pathFromUtf8(entry.name);
        if (entry.status.kind == Kind::folder) {
            result[path] = "<folder>";
            collect(local, path, result);
        } else if (entry.status.kind == Kind::file) {
            result[path] = testing_support::readWholeFile(local);
        } else {
            // Only the presence of such an entry is recorded, so a change inside it does not show.
            result[path] = "<other>";
        }
    }
}

}  // namespace

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> result;
    // A missing folder gives an empty map while an existing empty one gives the single entry ".",
    // so creating the store counts as a change.
    if (fileStatus(dir).kind == Kind::missing) return result;
    result["."] = "<folder>";
    collect(dir, "", result);
    return result;
}

std::map<std::string, std::string> filesOf(const std::map<std::string, std::string>& snapshot) {
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : snapshot) {
        // Folders are told by their marker text, so a test file must not hold exactly "<folder>".
        // Entries marked "<other>" stay.
        if (content != "<folder>") files[path] = content;
    }
    return files;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Drops the CR of a CRLF ending too. Empty lines in the middle are kept: "a\r\n\nb\n"
        // gives "a", "" and "b".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        result.push_back(line);
    }
    return result;
}

namespace {

// Lowest byte first: 0x0102 in 4 bytes gives 02 01 00 00. Higher bytes that do not fit are
// dropped, and `bytes` must not exceed 8, the width of the value.
std::string littleEndian(std::uint64_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += static_cast<char>(value >> (8 * i));
    return text;
}

// Two digits make one byte, so the 64 digits of a SHA-256 become 32 bytes. A pair that does not
// start with a hexadecimal digit makes stoi throw.
std::string digestBytes(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string deflated(const std::string& raw) {
    // compressBound() gives the largest possible size; compress2() then lowers `size` to the bytes
    // it really wrote, and the resize below cuts the rest off.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    EXPECT_EQ(
        compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9),
        Z_OK);
    out.resize(size);
    return out;
}

}  // namespace

std::string patchBytes(std::uint64_t oldSize, const std::string& oldSha256, std::uint64_t newSize,
                       const std::string& newSha256, const std::string& made) {
    std::string patch = std::string(patch::magic, sizeof patch::magic) +
                        littleEndian(patch::version, 4) + littleEndian(oldSize, 8) +
                        littleEndian(newSize, 8) + digestBytes(oldSha256) + digestBytes(newSha256);
    // Empty content needs no block, so the patch ends after the header.
    if (made.empty()) return patch;
    // One block of one control entry: no bytes from the old content, all of `made` as extra.
    const std::string control =
        deflated(littleEndian(0, 8) + littleEndian(0, 4) + littleEndian(made.size(), 4));
    const std::string extra = deflated(made);
    // The block's sizes come before its data: the bytes it makes, the control size before
    // compression, then three compressed lengths. The middle one is zero because no such stream
    // follows. For a `made` of 5 bytes the control entry is twelve zero bytes and 05 00 00 00.
    return patch + littleEndian(made.size(), 4) + littleEndian(patch::controlEntrySize, 4) +
           littleEndian(control.size(), 4) + littleEndian(0, 4) + littleEndian(extra.size(), 4) +
           control + extra;
}

// `from` lends only its size and digest to the header; none of its bytes enter the patch.
std::string wholePatch(const std::string& from, const std::string& to) {
    return patchBytes(from.size(), testing_support::sha256Of(from), to.size(),
                      testing_support::sha256Of(to), to);
}

void expectRefusedUntouched(const std::string& name, const fs::path& build, const fs::path& store,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& expected) {
    const auto before = snapshot(store);
    std::vector<std::string> all = {"publish", arg(build), arg(store)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const Result run = tool(all);
    EXPECT_EQ(run.code, 1) << name << "\n" << run.out << run.err;
    const auto errLines = lines(run.err);
    // Compares whole lines, in any order, and lets further error lines pass.
    for (const auto& line : expected) {
        EXPECT_NE(std::find(errLines.begin(), errLines.end(), line), errLines.end())
            << name << ": missing line \"" << line << "\" in:\n"
            << run.err;
    }
    // EXPECT_TRUE on the comparison keeps the files' bytes out of a failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(snapshot(store) == before) << name << ": the store changed";
}

}  // namespace release_test
