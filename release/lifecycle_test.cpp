// A store over several releases: publish again, diff, prune, and diff's sources.
#include <gtest/gtest.h>

#include "release/lint.h"
#include "release/publish_patches.h"
#include "release/store.h"
#include "release/test_support.h"
#include "tests/support.h"
#include "update/manifest.h"
#include "update/patch_list.h"

namespace {

namespace fs = std::filesystem;
using namespace release_test;
using testing_support::sha256Of;
using testing_support::TempDir;
using testing_support::writeFile;

// Reads the names straight off the files folder, so a test sees what is really there and not what
// the tool reports. A content's file is named by its digest, so the names compare directly with
// sha256Of values.
std::set<std::string> contentNames(const fs::path& store) {
    std::set<std::string> names;
    for (const auto& [path, content] : filesOf(snapshot(store / "files"))) names.insert(path);
    return names;
}

// Only sub/b.bin changes between the two versions, so its old bytes are the one content that
// release 1 alone needs. The prunes run on the same store with --keep 2, 1 and 0, and each
// expected text rests on what the step before it left, so they cannot be reordered.
TEST(ReleaseLifecycleTest, SecondPublishDiffAndPrune) {
    TempDir root;
    const fs::path build = root / "build";
    const fs::path store = root / "store";
    const std::string oldB = testing_support::pattern(70000);
    // The added text is 17 bytes long, which makes 70017 bytes for the new file and 5 + 70017 + 5
    // = 70027 for the whole version.
    const std::string newB = oldB + "and a little more";
    writeTree(build, {{"a.bin", "alpha"}, {"sub/b.bin", oldB}, {"c.txt", "gamma"}});
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
    writeFile(build / "sub" / "b.bin", newB);

    // Patches and their pruning have a test of their own.
    const Result second =
        tool({"publish", arg(build), arg(store), "--version", "2", "--patch-from", "0"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out,
              "published version 2: 3 files, 70027 bytes (68.4 KiB); 1 new content, "
              "70017 bytes (68.4 KiB)\n");
    const std::set<std::string> all = {sha256Of("alpha"), sha256Of(oldB), sha256Of(newB),
                                       sha256Of("gamma")};
    EXPECT_EQ(contentNames(store), all);

    // What a player on version 1 downloads, from the record of 1 to the store's current one.
    const Result diff = tool({"diff", arg(store / "releases" / "1.txt"), arg(store), "--list"});
    EXPECT_EQ(diff.code, 0) << diff.err;
    EXPECT_EQ(diff.out,
              "download sub/b.bin (70017 bytes (68.4 KiB))\n"
              "version 1 to 2: download 1 file, 70017 bytes (68.4 KiB); delete 0 files\n");

    // Names that are not contents are never pruned, referenced or not.
    const std::string upper = [&] {
        std::string name = sha256Of("unreferenced");
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }();
    // Each name misses the form of a content name in one way: no digest at all, the wrong letter
    // case, 63 digits instead of 64, or a suffix after the 64. No manifest refers to them, so only
    // the form of the name can save them from prune.
    const std::map<std::string, std::string> strangers = {
        {"README", "keep me"},
        {upper, "upper-case digits"},
        {sha256Of("x").substr(1), "63 digits"},
        {sha256Of("y") + ".tmp", "temporary"},
    };
    writeTree(store / "files", strangers);

    // Both releases are kept, so all four contents are still referenced. The count of 4 also shows
    // that the strangers are not counted as contents.
    const Result keepTwo = tool({"prune", arg(store), "--keep", "2"});
    EXPECT_EQ(keepTwo.code, 0) << keepTwo.err;
    EXPECT_EQ(keepTwo.out,
              "freed 0 contents, 0 bytes; kept 4 contents referenced by manifest.txt and 2 "
              "releases\n");

    const auto before = snapshot(store);
    const Result dryRun = tool({"prune", arg(store), "--keep", "1", "--dry-run"});
    EXPECT_EQ(dryRun.code, 0) << dryRun.err;
    // With release 1 out of the count only oldB loses its last reference; alpha, newB and gamma
    // are the 3 kept.
    EXPECT_EQ(dryRun.out, "would delete files/" + sha256Of(oldB) +
                              " (70000 bytes (68.4 KiB))\n"
                              "would free 1 content, 70000 bytes (68.4 KiB); kept 3 contents "
                              "referenced by manifest.txt and 1 release\n");
    EXPECT_TRUE(snapshot(store) == before) << "a dry run changed the store";

    const Result prune = tool({"prune", arg(store), "--keep", "1"});
    EXPECT_EQ(prune.code, 0) << prune.err;
    EXPECT_EQ(prune.out, "deleted files/" + sha256Of(oldB) +
                             " (70000 bytes (68.4 KiB))\n"
                             "freed 1 content, 70000 bytes (68.4 KiB); kept 3 contents "
                             "referenced by manifest.txt and 1 release\n");
    std::set<std::string> left = {sha256Of("alpha"), sha256Of(newB), sha256Of("gamma")};
    for (const auto& [name, content] : strangers) left.insert(name);
    EXPECT_EQ(contentNames(store), left);
    EXPECT_EQ(tool({"verify", arg(store)}).code, 0);

    // Below one release kept, prune asks for --force; even then manifest.txt keeps its contents.
    const auto unforced = snapshot(store);
    const Result keepNone = tool({"prune", arg(store), "--keep", "0"});
    EXPECT_EQ(keepNone.code, 1);
    EXPECT_EQ(keepNone.err,
              "--keep 0 keeps no release record: every release but manifest.txt's loses its "
              "contents and signature (see --dry-run); add --force to prune anyway; nothing "
              "pruned\n");
    EXPECT_TRUE(snapshot(store) == unforced) << "prune --keep 0 changed the store";
    const Result forced = tool({"prune", arg(store), "--keep", "0", "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    // The current manifest and the record of release 2 list the same contents, so both still
    // verify although no release was kept for its own sake.
    EXPECT_EQ(tool({"verify", arg(store)}).code, 0);
    EXPECT_EQ(tool({"verify", arg(store / "releases" / "2.txt")}).code, 0);
}

// Large contents: diff shows what a delta costs beside the whole file, and prune deletes the
// index of each content it deletes, before the content.
TEST(ReleaseLifecycleTest, LargeContentsDiffByDeltaAndPruneTheirIndexes) {
    TempDir root;
    const fs::path build = root / "build";
    const fs::path store = root / "store";
    const std::string oldBig = testing_support::pattern(1500000);
    std::string newBig = oldBig;
    // The insertion moves the last 800000 bytes of the file by 20000, while the bytes on both
    // sides of it stay the same. A delta can therefore reuse most of the old file.
    newBig.insert(700000, std::string(20000, 'x'));
    writeTree(build, {{"big.pak", oldBig}});
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
    writeTree(build, {{"big.pak", newBig}});
    // No patch: the delta is what this shows.
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "2", "--patch-from", "0"}).code,
              0);

    const Result diff = tool({"diff", arg(store / "releases" / "1.txt"), arg(store), "--list"});
    EXPECT_EQ(diff.code, 0) << diff.err;
    const std::vector<std::string> got = lines(diff.out);
    ASSERT_EQ(got.size(), 2u) << diff.out;
    // The index (about 1.6 KB) and the chunks around the insertion.
    const std::string head = "download big.pak (1520000 bytes (1.4 MiB); by delta ";
    ASSERT_TRUE(got[0].starts_with(head)) << got[0];
    // std::stoull stops at the first character that is not a digit, so it takes the number and
    // leaves the unit text behind it.
    const std::uint64_t delta = std::stoull(got[0].substr(head.size()));
    // The exact delta depends on where the chunks fall, so only its range is checked. It must
    // carry the 20000 inserted bytes, and the upper bound is 20000 + 2000 + 262144 = 284144, less
    // than a fifth of the whole file.
    EXPECT_GT(delta, 20000u);
    EXPECT_LT(delta, 20000u + 2000u + 4 * 65536u);
    EXPECT_TRUE(
        got[1].starts_with("version 1 to 2: download 1 file, 1520000 bytes (1.4 MiB) "
                           "whole, " +
                           std::to_string(delta)))
        << got[1];

    const Result prune = tool({"prune", arg(store), "--keep", "1"});
    EXPECT_EQ(prune.code, 0) << prune.err;
    EXPECT_TRUE(prune.out.starts_with("deleted indexes/" + sha256Of(oldBig) +
                                      " (the chunk index of a content not kept)\n"
                                      "deleted files/" +
                                      sha256Of(oldBig)))
        << prune.out;
    EXPECT_FALSE(fs::exists(store / "indexes" / sha256Of(oldBig)));
    EXPECT_TRUE(fs::exists(store / "indexes" / sha256Of(newBig)));
    EXPECT_EQ(tool({"verify", arg(store)}).code, 0);
}

// prune deletes the patches from or to a content it deletes, and the patch lists of the
// releases it does not keep, each with its reason; a kept release's list may still offer a patch
// gone with its old content, which verify takes as prune's doing. Names that are not patches
// stay.
TEST(ReleaseLifecycleTest, PruneDeletesThePatchesAndListsOfWhatItDoesNotKeep) {
    TempDir root;
    const fs::path build = root / "build";
    const fs::path store = root / "store";
    const std::string a1 = "alpha 1", a2 = "alpha 2", a3 = "alpha 3", b1 = "beta 1", b3 = "beta 3";
    // Version 2 changes only a, and version 3 changes both files. So a1 belongs to release 1 alone
    // and b1 to releases 1 and 2, and each prune below frees a different set.
    const std::vector<std::map<std::string, std::string>> trees = {
        {{"a", a1}, {"b", b1}}, {{"a", a2}, {"b", b1}}, {{"a", a3}, {"b", b3}}};
    std::vector<std::string> lists;  // patchlists/<sha256 of each version's manifest text>
    for (std::size_t i = 0; i < trees.size(); ++i) {
        writeTree(build, trees[i]);
        ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", std::to_string(i + 1),
                        "--patch-from", "0"})
                      .code,
                  0);
        // The digest has to be taken before the next publish replaces manifest.txt. Index i
        // belongs to version i + 1.
        lists.push_back("patchlists/" +
                        sha256Of(testing_support::readWholeFile(store / "manifest.txt")));
    }
    auto patchName = [](const std::string& from, const std::string& to) {
        return "patches/" + sha256Of(from) + "-" + sha256Of(to);
    };
    // Puts patches and the list that offers them into the store by hand, since the publishes above
    // made none. `version` counts from 1, hence lists[version - 1].
    auto offer = [&](std::size_t version, std::vector<std::pair<std::string, std::string>> pairs) {
        std::vector<update::PatchOffer> offers;
        for (const auto& [from, to] : pairs) {
            const std::string patch = release_test::wholePatch(from, to);
            writeFile(store / patchName(from, to), patch);
            offers.push_back({sha256Of(from), sha256Of(to), patch.size()});
        }
        std::sort(offers.begin(), offers.end());
        writeFile(store / lists[version - 1], update::writePatchList(offers));
    };
    offer(1, {{"alpha 0", a1}});  // from a content the store never held
    offer(2, {{a1, a2}});
    // The offer from a1 to a3 is the telling one: the first prune deletes a1 and this patch, while
    // release 3 is kept and its list goes on naming it.
    offer(3, {{a1, a3}, {a2, a3}, {b1, b3}});
    // substr(8) drops the leading "patches/" and leaves the bare file name. The suffix is all that
    // parts this name from a real patch of a2, which the second prune deletes.
    const std::string temporary = patchName(a2, a3).substr(8) + ".tmp";
    writeTree(store / "patches", {{"README", "not a patch"}, {temporary, "publish's"}});

    // The lines of one prune: lists, contents, then patches, each folder by name.
    auto expected = [](std::vector<std::string> lists, std::vector<std::string> contents,
                       std::vector<std::string> patches, const std::string& summary) {
        std::string out;
        for (auto* names : {&lists, &patches}) std::sort(names->begin(), names->end());
        // Contents are passed as bytes but stored under their digests, so they are ordered by
        // digest; sorting the bytes could give another order.
        std::sort(contents.begin(), contents.end(), [](const std::string& a, const std::string& b) {
            return sha256Of(a) < sha256Of(b);
        });
        for (const auto& name : lists) {
            out += "deleted " + name + " (the patch list of a release not kept)\n";
        }
        for (const auto& content : contents) {
            out += "deleted files/" + sha256Of(content) + " (" + std::to_string(content.size()) +
                   " bytes)\n";
        }
        for (const auto& name : patches) {
            out += "deleted " + name + " (the patch of a content not kept)\n";
        }
        return out + summary + "\n";
    };
    struct Step {
        std::string keep;
        std::string out;
        std::set<std::string> patchesLeft;
    };
    // The steps share one store and run in this order. The first frees a1, 7 bytes, and keeps a2,
    // b1, a3 and b3; the second frees a2 and b1, 7 + 6 = 13 bytes, and keeps a3 and b3. A patch
    // goes as soon as either of its ends goes: the one from "alpha 0" falls with a1, its target.
    const std::vector<Step> steps = {
        {"2",
         expected({lists[0]}, {a1},
                  {patchName("alpha 0", a1), patchName(a1, a2), patchName(a1, a3)},
                  "freed 1 content, 7 bytes; kept 4 contents referenced by manifest.txt and 2 "
                  "releases"),
         {"README", temporary, patchName(a2, a3).substr(8), patchName(b1, b3).substr(8)}},
        {"1",
         expected({lists[1]}, {a2, b1}, {patchName(a2, a3), patchName(b1, b3)},
                  "freed 2 contents, 13 bytes; kept 2 contents referenced by manifest.txt and 1 "
                  "release"),
         {"README", temporary}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("--keep " + step.keep);
        const auto before = snapshot(store);
        const Result dry = tool({"prune", arg(store), "--keep", step.keep, "--dry-run"});
        EXPECT_EQ(dry.code, 0) << dry.err;
        std::string would = step.out;
        // The dry run's text is derived from the real one, so the two cannot drift apart. Each
        // "deleted " of 8 characters becomes "would delete " of 13, and `at` moves past the new
        // text before the next search.
        for (std::size_t at = 0; (at = would.find("deleted ", at)) != std::string::npos;) {
            would.replace(at, 8, "would delete ");
            at += 13;
        }
        would.replace(would.rfind("freed "), 6, "would free ");
        EXPECT_EQ(dry.out, would);
        EXPECT_TRUE(snapshot(store) == before) << "a dry run changed the store";

        const Result run = tool({"prune", arg(store), "--keep", step.keep});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, step.out);
        std::set<std::string> left;
        for (const auto& [name, bytes] : filesOf(snapshot(store / "patches"))) left.insert(name);
        EXPECT_EQ(left, step.patchesLeft);
        EXPECT_TRUE(fs::exists(store / lists[2])) << "the current release's list went";
        // After the second step every patch that the remaining list offers is gone, and verify
        // must still pass.
        const Result verify = tool({"verify", arg(store)});
        EXPECT_EQ(verify.code, 0) << verify.out;
    }
}

// --dry-run hashes the build and writes nothing: what the store would gain, and the patch that
// players on the current release would download.
TEST(ReleaseLifecycleTest, PublishDryRunShowsTheNewContentsAndThePatch) {
    TempDir root;
    const fs::path build = root / "build";
    const fs::path store = root / "store";
    writeTree(build, {{"a.bin", "alpha"}, {"b.bin", "beta"}, {"gone.txt", "old"}});
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
    // writeTree leaves files it is not given in place, as the unchanged a.bin in the counts below
    // shows, so a file that is to vanish must be removed separately.
    fs::remove(build / "gone.txt");
    writeTree(build, {{"b.bin", "beta, longer"}, {"c.bin", "alpha"}, {"d.bin", "delta!"}});
    const auto before = snapshot(store);
    const Result dry = tool({"publish", arg(build), arg(store), "--version", "2", "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    // The build holds 5 + 12 + 5 + 6 = 28 bytes. The store already has "alpha", so it gains only
    // the contents of b.bin and d.bin, 12 + 6 = 18. A player needs b.bin, c.bin and d.bin, 12 + 5
    // + 6 = 23: c.bin counts as a download although its bytes equal those of a.bin.
    EXPECT_EQ(dry.out,
              "would publish version 2: 4 files, 28 bytes\n"
              "would add 2 new contents, 18 bytes, to the store\n"
              "players on version 1 would download 3 files, 23 bytes; 1 file would be deleted\n");
    EXPECT_TRUE(snapshot(store) == before) << "a dry run changed the store";
    // A new store: no patch, nothing made.
    const Result fresh =
        tool({"publish", arg(build), arg(root / "new"), "--version", "1", "--dry-run"});
    EXPECT_EQ(fresh.code, 0) << fresh.err;
    // A new store has to take "alpha" as well, but once for its two files: 5 + 12 + 6 = 23 bytes.
    // With no current release there is no line about players.
    EXPECT_EQ(fresh.out,
              "would publish version 1: 4 files, 28 bytes\n"
              "would add 3 new contents, 23 bytes, to the store\n");
    EXPECT_FALSE(fs::exists(root / "new"));
}

// Prune deletes contents that no manifest it reads refers to, so a manifest it cannot read must
// stop it before the first deletion. The orphan gives each refused run something to delete;
// without it the unchanged snapshots would prove little.
TEST(ReleaseLifecycleTest, PruneRefusesWhatItCannotRead) {
    TempDir root;
    const fs::path store = root / "store";
    writeTree(root / "build", {{"a", "1"}});
    ASSERT_EQ(tool({"publish", arg(root / "build"), arg(store), "--version", "1"}).code, 0);
    writeFile(store / "files" / sha256Of("orphan"), "orphan");

    struct Case {
        const char* name;
        std::string file;  // written below the store
        std::string text;
        std::string expected;  // standard error
    };
    // Release 7 is newer than release 1, so --keep 1 chooses the broken record and has to read it.
    const std::vector<Case> cases = {
        {"broken manifest", "manifest.txt", "version x\n",
         arg(store / "manifest.txt") + " is not a valid manifest; nothing pruned\n"},
        {"broken recent release", "releases/7.txt", "file\n",
         arg(store / "releases" / "7.txt") + " is not a valid manifest; nothing pruned\n"},
    };
    const std::string good = testing_support::readWholeFile(store / "manifest.txt");
    for (const auto& c : cases) {
        writeFile(store / c.file, c.text);
        const auto before = snapshot(store);
        const Result run = tool({"prune", arg(store), "--keep", "1"});
        EXPECT_EQ(run.code, 1) << c.name;
        EXPECT_EQ(run.err, c.expected) << c.name;
        EXPECT_TRUE(snapshot(store) == before) << c.name;
        writeFile(store / "manifest.txt", good);
        fs::remove(store / "releases" / "7.txt");
    }
    {
        // The block ends the lock's life before the last prune below, which has to succeed on the
        // same store.
        release::StoreLock held;  // as a running publish holds it
        std::string error;
        ASSERT_TRUE(held.acquire(store, error)) << error;
        // Taken while the lock is held, so whatever the lock leaves in the folder is in both
        // snapshots.
        const auto before = snapshot(store);
        const Result locked = tool({"prune", arg(store), "--keep", "1"});
        EXPECT_EQ(locked.code, 1);
        EXPECT_EQ(locked.err,
                  arg(store) + " is in use by another publish or prune; nothing pruned\n");
        EXPECT_TRUE(snapshot(store) == before);
    }
    // Releases past the newest K are not read at all.
    writeFile(store / "releases" / "0.txt", "not a manifest");
    // Release 0 is older than release 1, so its unreadable record does not stop this run. The
    // orphan goes at last, which shows that the refusals above were what kept it.
    EXPECT_EQ(tool({"prune", arg(store), "--keep", "1"}).code, 0);
    EXPECT_FALSE(fs::exists(store / "files" / sha256Of("orphan")));
}

// A manifest cut short, as an upload that stopped halfway or a full disk leaves it, at every
// byte: verify (of the folder and over HTTP) and prune never take it for whole, even where the
// cut text still parses; lint warns wherever the text itself shows the cut (a cut at a line end
// leaves no trace in the text alone).
TEST(ReleaseLifecycleTest, EveryCutOfAManifestIsCaught) {
    ASSERT_TRUE(testing_support::testServer().running()) << "the test HTTP server is not running";
    TempDir root;
    testing_support::Store served;
    const fs::path store = served.dir();
    const fs::path build = root / "build";
    writeTree(build, {{"a.txt", "alpha"}, {"sub/b.bin", "beta"}, {"c", "gamma"}});
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "1"}).code, 0);
    writeFile(build / "sub" / "b.bin", "beta 2");
    // With two digits a cut can fall between them: the first 9 bytes, "version 1", still parse, as
    // version 1 with no files.
    ASSERT_EQ(tool({"publish", arg(build), arg(store), "--version", "12"}).code, 0);
    writeFile(store / "files" / sha256Of("orphan"), "orphan");  // what prune would delete
    const std::string whole = testing_support::readWholeFile(store / "manifest.txt");
    const std::string olderWhole = testing_support::readWholeFile(store / "releases" / "1.txt");

    struct Cut {
        const char* file;   // the text that is cut, below the store
        std::string whole;  // its whole text
    };
    // Each text is cut with the other two whole, since the loop writes the whole text back before
    // it turns to the next.
    for (const Cut& cut : {Cut{"manifest.txt", whole}, Cut{"releases/12.txt", whole},
                           Cut{"releases/1.txt", olderWhole}}) {
        for (std::size_t size = 0; size < cut.whole.size(); ++size) {
            const std::string text = cut.whole.substr(0, size);
            const bool atLineEnd = size == 0 || text.back() == '\n';
            const std::string name = std::string(cut.file) + " cut to " + std::to_string(size) +
                                     " bytes: \"" + text + "\"";
            update::Manifest parsed;
            const bool parses = update::parse(text, parsed);
            writeFile(store / cut.file, text);

            if (cut.file == std::string("manifest.txt")) {
                for (const std::string& source : {arg(store), served.baseUrl()}) {
                    const Result verify = tool({"verify", source});
                    EXPECT_EQ(verify.code, 1) << name << " passes verify " << source;
                    if (parses) {
                        EXPECT_NE(verify.out.find("not whole: "), std::string::npos) << name << "\n"
                                                                                     << verify.out;
                    }
                }
                // None of the paths here is refused by the update check, so lint and the parser
                // must agree on every cut.
                const release::LintResult lint = release::lintText(text);
                EXPECT_EQ(lint.valid, parses) << name;
                if (parses) {
                    EXPECT_EQ(lint.warning.empty(), atLineEnd) << name;
                }
            }

            // An older record cut at a line end is whole to every eye; any other cut is caught.
            const bool detectable = cut.file != std::string("releases/1.txt") || !atLineEnd;
            // The record of version 12 is caught even at a line end because manifest.txt holds the
            // same text to compare with; that of version 1 has no such partner.
            if (detectable) {
                const auto before = snapshot(store);
                // With --keep 2 prune reads both records, so a cut in the older one matters too.
                // The dry run must refuse just as the real run does.
                for (const bool dryRun : {true, false}) {
                    std::vector<std::string> arguments = {"prune", arg(store), "--keep", "2"};
                    if (dryRun) arguments.push_back("--dry-run");
                    const Result prune = tool(arguments);
                    EXPECT_EQ(prune.code, 1) << name << (dryRun ? " --dry-run" : "") << "\n"
                                             << prune.out;
                    EXPECT_TRUE(prune.err.ends_with("; nothing pruned\n")) << name << prune.err;
                    EXPECT_EQ(prune.out, "") << name;
                }
                EXPECT_TRUE(snapshot(store) == before) << name << ": prune changed the store";
            }
        }
        writeFile(store / cut.file, cut.whole);
    }

    // Whole again: the verdicts are clean, and prune deletes only the orphan.
    EXPECT_EQ(tool({"verify", arg(store)}).code, 0);
    EXPECT_EQ(tool({"verify", served.baseUrl()}).code, 0);
    EXPECT_TRUE(release::lintText(whole).warning.empty());
    const Result prune = tool({"prune", arg(store), "--keep", "2"});
    EXPECT_EQ(prune.code, 0) << prune.err;
    EXPECT_EQ(prune.out, "deleted files/" + sha256Of("orphan") +
                             " (6 bytes)\nfreed 1 content, 6 bytes; kept 4 contents referenced "
                             "by manifest.txt and 2 releases\n");
}

// diff works from manifests alone: the folder newstore holds manifest.txt and no contents, and
// some sizes do not match the texts that were hashed. The unchanged a must not show in the output.
TEST(ReleaseLifecycleTest, DiffFromEverySourceKind) {
    TempDir root;
    const std::string h1 = sha256Of("1"), h2 = sha256Of("2"), h3 = sha256Of("3");
    const update::Manifest before{4, {{"a", {h1, 1}}, {"b", {h2, 2}}, {"c", {h3, 3}}}};
    const update::Manifest after{
        5, {{"a", {h1, 1}}, {"b", {sha256Of("22"), 10}}, {"d", {sha256Of("4"), 20}}}};
    writeFile(root / "old.txt", update::write(before));
    testing_support::Store served;  // on the test HTTP server
    served.publish(after);
    writeFile(root / "newstore" / "manifest.txt", update::write(after));

    const std::string expected =
        "download b (10 bytes)\n"
        "download d (20 bytes)\n"
        "delete c\n"
        "version 4 to 5: download 2 files, 30 bytes; delete 1 file\n";
    // Four ways to name the same manifest: a folder, its file, a base URL and the file's URL.
    // baseUrl() ends in a slash, since the name is appended directly.
    for (const std::string& target :
         {arg(root / "newstore"), arg(root / "newstore" / "manifest.txt"), served.baseUrl(),
          served.baseUrl() + "manifest.txt"}) {
        const Result run = tool({"diff", arg(root / "old.txt"), target, "--list"});
        EXPECT_EQ(run.code, 0) << target << ": " << run.err;
        EXPECT_EQ(run.out, expected) << target;
    }
    // Read the other way round, b and c have to be fetched, 2 + 3 = 5 bytes, and d goes. Without
    // --list only the summary is printed.
    const Result backwards = tool({"diff", arg(root / "newstore"), arg(root / "old.txt")});
    EXPECT_EQ(backwards.out, "version 5 to 4: download 2 files, 5 bytes; delete 1 file\n");

    const Result missing = tool({"diff", arg(root / "old.txt"), arg(root / "nothing")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("cannot read " + arg(root / "nothing")), std::string::npos)
        << missing.err;
    // The digest "12" has two digits instead of 64, so the parser refuses the text. diff names
    // only the file and sends the reader to lint for the line.
    writeFile(root / "bad.txt", "version 1\nfile 12 3 x\n");
    const Result bad = tool({"diff", arg(root / "old.txt"), arg(root / "bad.txt")});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, arg(root / "bad.txt") +
                           " is not a valid manifest (mirask-release lint names the line)\n");
}

}  // namespace
