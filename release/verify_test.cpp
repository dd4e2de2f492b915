/*
 * Drives the tool's verify command end to end: a test fills a store, changes files in it directly,
 * runs verify on it and compares the exit code and the printed lines. Three of the tests start
 * with a store that publish made, while the one on refused manifests writes its store by hand.
 * Where HTTP is covered, the store lies in the folder the test server serves, so the same edits on
 * disk are seen through the URL. The expected text is spelled out to the byte, so a change to
 * verify's wording or to the order of its lines has to be made here too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "release/test_support.h"
#include "tests/support.h"
#include "update/patch_list.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::readWholeFile;
using testing_support::sha256Of;
using testing_support::TempDir;
using testing_support::writeFile;

// The same damage found in a local store and through HTTP.
TEST(ReleaseVerifyTest, FindsMissingAndDamagedContentLocallyAndOverHttp) {
    // Without the server every HTTP run would fail with a misleading download error, so the test
    // stops here instead.
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    // Long enough that one changed byte sits deep inside the content, and by far the largest part
    // of the byte total checked below.
    const std::string big = testing_support::pattern(200000);
    // Two paths share the text "deleted content", so six files make five contents. The total
    // counts that text once: 15 + 200000 + 5 + 4 + 6 = 200030 bytes, where counting per file would
    // give 200045.
    const std::map<std::string, std::string> files = {
        {"deleted.bin", "deleted content"},
        {"flipped.bin", big},
        {"short.txt", "five!"},
        {"long.txt", "four"},
        {"sub/intact.txt", "intact"},
        {"sub/same as deleted.bin", "deleted content"},
    };
    // Both rounds build a fresh store, so the damage done in the local round can't leak into the
    // HTTP round.
    for (bool overHttp : {false, true}) {
        SCOPED_TRACE(overHttp ? "over HTTP" : "local");
        TempDir root;
        writeTree(root / "build", files);
        testing_support::Store served;
        const fs::path store = overHttp ? served.dir() : root / "store";
        const std::string source = overHttp ? served.baseUrl() : arg(store);
        ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store), "--version", "3"}).code, 0);

        // The store must pass before it is damaged, or the problems found later could come from
        // publish and not from the edits below.
        const Result clean = tool({"verify", source});
        EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
        EXPECT_NE(clean.out.find(": version 3, 6 files in 5 contents, 200030 bytes (195.3 KiB): "
                                 "all present and intact\n"),
                  std::string::npos)
            << clean.out;

        // Contents are stored under the SHA-256 of their bytes, so the test finds the file to
        // damage by hashing the text it published.
        const fs::path contents = store / "files";
        fs::remove(contents / sha256Of("deleted content"));
        std::string flipped = big;
        // One bit changes and the length stays 200000, so a check of sizes alone would miss it and
        // only the hash can tell.
        flipped[123456] = static_cast<char>(flipped[123456] ^ 0x01);
        writeFile(contents / sha256Of(big), flipped);
        writeFile(contents / sha256Of("five!"), "five");
        // Longer than the 4 bytes listed, and by a wide margin: a download can be given up long
        // before its end, which is why the two sources word this problem differently.
        writeFile(contents / sha256Of("four"), std::string(100000, 'x'));

        const Result run = tool({"verify", source});
        EXPECT_EQ(run.code, 1);
        const std::string c = "files/";
        // Locally the exact size of a too-long content is known; a download stops early.
        const std::string longLine =
            overHttp ? "damaged: long.txt (" + c + sha256Of("four") +
                           " is longer than the 4 bytes the manifest lists)"
                     : "damaged: long.txt (" + c + sha256Of("four") +
                           " has 100000 bytes (97.7 KiB), the manifest lists 4 bytes)";
        // Problems come one line per file in path order, not per content: four damaged contents
        // give five lines, because the removed one is reported for both paths that use it. The
        // order also differs from that of the edits above, with long.txt before short.txt.
        const std::vector<std::string> expected = {
            "missing: deleted.bin (" + c + sha256Of("deleted content") + " is not there)",
            "damaged: flipped.bin (" + c + sha256Of(big) + " has other bytes: SHA-256 " +
                sha256Of(flipped) + ")",
            longLine,
            "damaged: short.txt (" + c + sha256Of("five!") +
                " has 4 bytes, the manifest lists 5 bytes)",
            "missing: sub/same as deleted.bin (" + c + sha256Of("deleted content") +
                " is not there)",
        };
        std::vector<std::string> got = lines(run.out);
        // The extra line is the summary. This has to be an ASSERT, since the loop below indexes
        // `got` by the expected count.
        ASSERT_EQ(got.size(), expected.size() + 1) << run.out;
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]);
        EXPECT_TRUE(got.back().ends_with(": version 3, 6 files: 5 missing, damaged or unreadable"))
            << got.back();
    }
}

// A chunk index must read and list its content's chunks; a store without one is fine.
TEST(ReleaseVerifyTest, ChunkIndexesMustDescribeTheirContents) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    // `b` is `a` without its first 1000 bytes and with one byte added, 1499001 bytes in all. With
    // `a + "c"` this gives three different contents of about 1.5 MB, each with an index of its own
    // for the edits below.
    const std::string a = testing_support::pattern(1500000), b = a.substr(1000) + "b";
    const std::string c = "indexes/";
    for (bool overHttp : {false, true}) {
        SCOPED_TRACE(overHttp ? "over HTTP" : "local");
        TempDir root;
        writeTree(root / "build", {{"a.pak", a}, {"b.pak", b}, {"c.pak", a + "c"}});
        testing_support::Store served;
        const fs::path store = overHttp ? served.dir() : root / "store";
        const std::string source = overHttp ? served.baseUrl() : arg(store);
        ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store), "--version", "1"}).code, 0);
        // Checks the untouched indexes first, so that the failures below come from the edits.
        EXPECT_EQ(tool({"verify", source}).code, 0);

        const fs::path indexA = store / "indexes" / sha256Of(a);
        std::string text = testing_support::readWholeFile(indexA);
        // The index keeps its length and nearly all of its text, so the damage shows only when the
        // hashes in it are held against the content. The index of `b` below is the plainer case,
        // text that can't be read as an index at all.
        text[text.size() - 1] ^= 1;  // the last chunk's hash
        writeFile(indexA, text);
        writeFile(store / "indexes" / sha256Of(b), "not an index");
        // A removed index is no problem: the content can still be fetched whole. It must add no
        // line to the output.
        fs::remove(store / "indexes" / sha256Of(a + "c"));
        const Result run = tool({"verify", source});
        EXPECT_EQ(run.code, 1);
        const std::vector<std::string> got = lines(run.out);
        // Two damaged indexes and the summary. A fourth line would mean that the missing index of
        // c.pak was reported.
        ASSERT_EQ(got.size(), 3u) << run.out;
        EXPECT_EQ(got[0], "damaged: a.pak (" + c + sha256Of(a) + " does not describe its content)");
        EXPECT_EQ(got[1], "damaged: b.pak (" + c + sha256Of(b) + " does not describe its content)");
    }
}

// The manifests are written by hand, past publish, so that they can hold what verify must turn
// down. All cases share one store and differ only in manifest.txt.
TEST(ReleaseVerifyTest, ReportsWhatTheLauncherWouldRefuse) {
    TempDir root;
    const fs::path store = root / "store";
    const std::string sha = sha256Of("x");
    // The one content the manifests name is present and has the listed size of 1 byte, so a
    // failure can only come from the manifest itself.
    writeFile(store / "files" / sha, "x");

    struct Case {
        const char* name;
        std::string manifest;
        int code;
        std::string out;  // lines expected on standard output, or the error on standard error
    };
    // The first manifest parses, and it is the path aux.txt that is refused. The second fails to
    // parse because its path climbs out of the folder. The third is valid line by line but has 10
    // + 1048576 = 1048586 bytes, over the limit of 1048576.
    const std::vector<Case> cases = {
        {"device name", "version 1\nfile " + sha + " 1 aux.txt\nfile " + sha + " 1 b\n", 1,
         "refused by the launcher: aux.txt: names a windows device"},
        {"unparsable", "version 1\nfile " + sha + " 1 ../x\n", 1,
         arg(store / "manifest.txt") +
             " is not a valid manifest (mirask-release lint names the line)"},
        {"too large for the launcher", "version 1\n" + std::string(1048576, '\n'), 1,
         arg(store / "manifest.txt") +
             " is 1048576 bytes or more; the launcher reads manifests below that"},
    };
    for (const auto& c : cases) {
        writeFile(store / "manifest.txt", c.manifest);
        const Result run = tool({"verify", arg(store)});
        EXPECT_EQ(run.code, c.code) << c.name;
        // Joins both streams because a case may expect its line on either: the refused path is
        // reported on standard output, an unusable manifest on standard error.
        const auto got = lines(run.out + run.err);
        EXPECT_NE(std::find(got.begin(), got.end(), c.out), got.end()) << c.name << ":\n"
                                                                       << run.out << run.err;
    }
    // A folder that isn't there gives one plain error and nothing else on standard error, hence
    // the comparison of the whole text.
    const Result notAStore = tool({"verify", arg(root / "missing")});
    EXPECT_EQ(notAStore.code, 1);
    EXPECT_EQ(notAStore.err, arg(root / "missing") + " does not exist\n");
}

// A release may be named by its store, its manifest.txt or its releases/N.txt, as a folder, a
// file or a URL: the contents are looked up under the store's root every time.
TEST(ReleaseVerifyTest, LooksUpContentsUnderTheStoreWhateverNamesTheRelease) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    TempDir root;
    testing_support::Store served;
    const fs::path store = served.dir();
    writeTree(root / "build", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store), "--version", "1"}).code, 0);
    writeFile(root / "build" / "a.txt", "alpha 2");
    // The second publish replaces manifest.txt and leaves releases/1.txt in place, so the store
    // now offers two releases that share the content "beta".
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store), "--version", "2"}).code, 0);

    struct Case {
        std::string source;
        int version;
    };
    const std::string url = served.baseUrl();
    // The store itself and its manifest.txt stand for the newest release, 2, while a path under
    // releases/ picks its own number. The contents lie beside releases/, not below it, so verify
    // has to work out the root from each form.
    const std::vector<Case> cases = {
        {url, 2},
        {url.substr(0, url.size() - 1), 2},  // without the final slash
        {url + "manifest.txt", 2},
        {url + "releases/1.txt", 1},
        {url + "releases/2.txt", 2},
        {arg(store), 2},
        {arg(store / "manifest.txt"), 2},
        {arg(store / "releases" / "1.txt"), 1},
    };
    for (const auto& c : cases) {
        const Result run = tool({"verify", c.source});
        EXPECT_EQ(run.code, 0) << c.source << "\n" << run.out << run.err;
        // Version 1 holds "alpha" and "beta", 5 + 4 = 9 bytes; version 2 holds "alpha 2" and
        // "beta", 7 + 4 = 11 bytes. The byte count thus proves that the right release was read,
        // not just the right number printed.
        EXPECT_TRUE(run.out.ends_with(": version " + std::to_string(c.version) +
                                      ", 2 files in 2 contents, " + (c.version == 1 ? "9" : "11") +
                                      " bytes: all present and intact\n"))
            << c.source << "\n"
            << run.out;
    }
    // And a content that is missing there is missing whichever name was given.
    fs::remove(store / "files" / sha256Of("beta"));
    // Both releases use the removed content, so one removal has to show up under every name, old
    // release included.
    for (const auto& c : cases) {
        const Result run = tool({"verify", c.source});
        EXPECT_EQ(run.code, 1) << c.source;
        EXPECT_TRUE(run.out.starts_with("missing: sub/b.txt (files/" + sha256Of("beta") +
                                        " is not there)\n"))
            << c.source << "\n"
            << run.out;
    }
}

}  // namespace

// The release's patch list and each patch it offers, locally and over HTTP; in a store folder
// every patch and list there too. --deep applies each patch to its old content.
TEST(ReleaseVerifyTest, PatchesMustBeWholeAndNameTheirContents) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    // `a2` drops the first 100 bytes of `a1` and adds 8, so it has 400 + 8 = 408 bytes. The
    // messages expected below quote these sizes, 500 and 408.
    const std::string a1 = testing_support::pattern(500), a2 = a1.substr(100) + "new tail";
    const std::string shaA1 = sha256Of(a1), shaA2 = sha256Of(a2), other = "other";
    const std::string patch = "patches/" + shaA1 + "-" + shaA2;
    // The store of one case, handed to its `change` function. `list` is filled in only after both
    // releases are published, since its name depends on the final manifest.
    struct Store {
        fs::path dir;
        std::string list;  // patchlists/<sha256 of manifest.txt>
        // The store's patch from a1 to a2 becomes `bytes`, and the list gives its new size.
        void offer(const std::string& bytes, const std::string& from, const std::string& to) const {
            // The file name comes from `from` and `to`, while the header inside `bytes` may say
            // something else; several cases rest on that difference.
            writeFile(dir / "patches" / (sha256Of(from) + "-" + sha256Of(to)), bytes);
            // The listed size follows the bytes written, so the size check passes and verify has
            // to look into the patch to find the damage. A case that wants a wrong size writes the
            // patch file without calling this.
            writeFile(dir / list,
                      update::writePatchList({{sha256Of(from), sha256Of(to), bytes.size()}}));
        }
    };
    const std::string made = release_test::wholePatch(a1, a2);
    // Same length as `a2` with one bit changed, so a patch that makes it agrees with every size
    // and is wrong only in its hash.
    std::string flipped = a2;
    flipped[7] ^= 1;
    // One change to a good store and what verify must say about it. A `line` that has ": " in it
    // and doesn't begin with "patches: " also means exit code 1 and exactly one patch problem.
    struct Case {
        const char* name;
        std::function<void(const Store&)> change;
        bool deep;
        bool localOnly;    // what only a store folder shows
        std::string line;  // the start of the line expected; empty: none but the summary
    };
    const std::string whole = "patches: 1 whole (" + std::to_string(made.size()) +
                              " bytes), 1 of them offered by the "
                              "release";
    const std::vector<Case> cases = {
        {"intact", [](const Store&) {}, false, false, whole + "\n"},
        {"intact, applied", [](const Store&) {}, true, false,
         whole + ", 1 applied to their old contents\n"},
        {"gone with its old content, as prune leaves it",
         [&](const Store& s) {
             // With the old content gone as well, no player can be helped by this patch, so the
             // offer left in the list is accepted. The next case removes the patch alone, and then
             // the same offer is a problem.
             fs::remove(s.dir / patch);
             fs::remove(s.dir / "files" / shaA1);
         },
         true, false, ""},
        {"missing", [&](const Store& s) { fs::remove(s.dir / patch); }, false, false,
         "missing: " + patch + " (offered by "},
        {"cut short",
         [&](const Store& s) { writeFile(s.dir / patch, made.substr(0, made.size() - 9)); }, false,
         false, "damaged: " + patch + " (it has " + std::to_string(made.size() - 9) + " bytes, "},
        {"cut short, and listed so",
         [&](const Store& s) { s.offer(made.substr(0, made.size() - 9), a1, a2); }, false, false,
         "damaged: " + patch + " (the patch is cut short after "},
        {"its header names other contents",
         [&](const Store& s) {
             // The header names a content the store really holds, so the complaint is about the
             // mismatch with the file name and not about an unknown content.
             writeFile(s.dir / "files" / sha256Of(other), other);
             s.offer(release_test::wholePatch(a1, other), a1, a2);
         },
         false, false,
         "damaged: " + patch + " (its header names the patch from " + shaA1 + " to " +
             sha256Of(other) + ")"},
        {"it makes another size than the release lists",
         [&](const Store& s) {
             // The header carries the right hash but a size of 409, and the data really makes 409
             // bytes. The patch is consistent in itself, and only the release's size for `a2`
             // gives it away.
             s.offer(release_test::patchBytes(a1.size(), shaA1, a2.size() + 1, shaA2, a2 + "x"), a1,
                     a2);
         },
         false, false,
         "damaged: " + patch + " (it makes 409 bytes, not the 408 bytes of files/" + shaA2 + ")"},
        {"it applies to another size of the old content",
         [&](const Store& s) {
             // The header asks for an old content of 501 bytes where the store's has 500. With
             // --deep the old content is needed anyway, so this is found over HTTP too.
             s.offer(release_test::patchBytes(a1.size() + 1, shaA1, a2.size(), shaA2, a2), a1, a2);
         },
         true, false,
         "damaged: " + patch + " (it applies to 501 bytes, files/" + shaA1 + " has 500 bytes)"},
        {"it applies to another size of the old content, read through",
         [&](const Store& s) {
             // The same patch without --deep: the old size is then compared only in a store
             // folder, so the HTTP round leaves this case out.
             s.offer(release_test::patchBytes(a1.size() + 1, shaA1, a2.size(), shaA2, a2), a1, a2);
         },
         false, true,
         "damaged: " + patch + " (it applies to 501 bytes, files/" + shaA1 + " has 500 bytes)"},
        {"it makes other bytes, read through",
         [&](const Store& s) {
             // Reading a patch through doesn't rebuild the new content, so wrong bytes of the
             // right length still count as whole. The next case shows that --deep finds them.
             s.offer(release_test::patchBytes(a1.size(), shaA1, a2.size(), shaA2, flipped), a1, a2);
         },
         false, false, "patches: 1 whole ("},
        {"it makes other bytes, applied",
         [&](const Store& s) {
             s.offer(release_test::patchBytes(a1.size(), shaA1, a2.size(), shaA2, flipped), a1, a2);
         },
         true, false,
         "damaged: " + patch + " (applied to files/" + shaA1 + ", it makes other bytes: SHA-256 " +
             sha256Of(flipped) + ")"},
        {"its old content damaged, applied",
         [&](const Store& s) { writeFile(s.dir / "files" / shaA1, a2.substr(0, 500)); }, true,
         false,
         "not applied: " + patch + " (files/" + shaA1 + " holds other bytes than its name says)"},
        {"a list that does not read",
         [&](const Store& s) { writeFile(s.dir / s.list, "patches 2\n"); }, false, false,
         "damaged: patchlists/"},
        {"a list that offers a content the release does not list",
         [&](const Store& s) { s.offer(release_test::wholePatch(a2, a1), a2, a1); }, false, false,
         "damaged: patchlists/"},
        {"a patch no list offers",
         [&](const Store& s) {
             // No list leads to this file, so it is found only by going through the patches
             // folder, which can't be done over HTTP.
             writeFile(s.dir / "patches" / (sha256Of("x") + "-" + sha256Of("y")),
                       "an error page, not a patch");
         },
         false, true,
         "damaged: patches/" + sha256Of("x") + "-" + sha256Of("y") +
             " (not a patch (it does not start with MXPATCH))"},
        {"another list offers a missing patch",
         [&](const Store& s) {
             // A list is named after the hash of its manifest's text, so the text of release 1
             // gives the name for a list of that older release.
             const std::string first = readWholeFile(s.dir / "releases" / "1.txt");
             // Offers the way back from `a2` to `a1`, a patch that was never made. The store still
             // holds `a2`, so this counts as missing and not as something prune left behind.
             writeFile(s.dir / "patchlists" / sha256Of(first),
                       update::writePatchList({{shaA2, shaA1, 10}}));
         },
         false, true, "missing: patches/" + shaA2 + "-" + shaA1 + " (offered by patchlists/"},
    };
    for (bool overHttp : {false, true}) {
        for (const auto& c : cases) {
            // Over HTTP verify sees only what the release's own list leads to, so these cases
            // would find nothing there.
            if (overHttp && c.localOnly) continue;
            SCOPED_TRACE(std::string(c.name) + (overHttp ? ", over HTTP" : ", local"));
            TempDir root;
            testing_support::Store served;
            Store store{overHttp ? served.dir() : root / "store", ""};
            // Publishes `a1` and then `a2` under the same path, so the store holds both contents
            // and the newest release lists only `a2`. same.txt stays equal throughout.
            for (const auto& [version, content] : {std::pair{"1", a1}, {"2", a2}}) {
                writeTree(root / "build", {{"a.bin", content}, {"same.txt", "same"}});
                ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store.dir), "--version",
                                version, "--patch-from", "0"})
                              .code,
                          0);
            }
            // Must come after the second publish, which replaces manifest.txt: the hash of an
            // earlier text would name the list of release 1.
            store.list = "patchlists/" + sha256Of(readWholeFile(store.dir / "manifest.txt"));
            // Every case starts from a whole patch that is properly offered, and `change` then
            // spoils one thing.
            store.offer(made, a1, a2);
            c.change(store);
            std::vector<std::string> arguments = {"verify",
                                                  overHttp ? served.baseUrl() : arg(store.dir)};
            if (c.deep) arguments.push_back("--deep");
            const Result run = tool(arguments);
            // Derives the expected outcome from the text: "missing: ...", "damaged: ..." and "not
            // applied: ..." are problems, while "patches: 1 whole (" and the empty line are not.
            const bool problem =
                c.line.find(": ") != std::string::npos && !c.line.starts_with("patches: ");
            EXPECT_EQ(run.code, problem ? 1 : 0) << run.out << run.err;
            const std::vector<std::string> got = lines(run.out);
            ASSERT_FALSE(got.empty());
            if (problem) {
                // Exactly one problem, so a single fault must not be reported twice, for instance
                // once from the list and once from the folder.
                EXPECT_TRUE(got.back().ends_with("; 1 problem with patches")) << run.out;
            }
            if (!c.line.empty()) {
                // The added newline lets an expected text that ends in "\n" demand the whole line.
                // The "intact" case thus fails if ", 1 applied to their old contents" follows,
                // while texts without a newline match as a start only.
                EXPECT_TRUE(std::any_of(
                    got.begin(), got.end(),
                    [&](const std::string& line) { return (line + "\n").starts_with(c.line); }))
                    << "no line starts with: " << c.line << "\n"
                    << run.out;
            }
        }
    }
}
