/*
 * Runs whole updates through updateFolder against a local test server and checks what a front end
 * and the disk can see: the exact status texts, the outcome, the record and the files left behind.
 * Each test publishes a release in a store, arranges the install folder, runs the update and
 * compares. Most go through the fixture's run(), which also checks that the end is reported once
 * and last. Killed runs are simulated by saving the folder or the record at a chosen moment and
 * putting that state back after the run. The two table-driven tests repeat their cases with the
 * one-after-another fetcher and the parallel one, so both must behave alike.
 */
#include "launcher/update_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/parallel_fetcher.h"
#include "launcher/local_files.h"
#include "tests/support.h"
#include "update/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::copyTree;
using testing_support::pattern;
using testing_support::readWholeFile;
using testing_support::Store;
using testing_support::TempDir;
using testing_support::writeFile;

// Paths and URLs are narrow strings here while the run reports wide ones, so expected texts are
// built through this.
std::wstring wide(const std::string& text) { return widen(text); }

// Tests use `store` as the server side and `dir` as the install folder. The folder lasts for the
// whole test, so several runs in one test see each other's files and record, which is how repeat
// runs and resumed runs are checked.
class UpdateRunTest : public testing_support::FolderTest {
  protected:
    // What one run showed its front end. `finished` is a list and not a flag, so a second call or
    // a missing one shows up in the comparison.
    struct Run {
        std::vector<std::wstring> texts;
        std::vector<Outcome> finished;
        Outcome outcome{};
        std::chrono::milliseconds took{};
    };

    // One run; `onStatus` sees each text as it is reported.
    Run run(const std::string& baseUrl, std::chrono::milliseconds wait = 0ms,
            const std::function<void(const std::wstring&)>& onStatus = {}) {
        RunOptions options;
        // Only the wait differs from the defaults: the fetcher stays oneAfterAnother and the
        // record is not updated as the run goes.
        options.fallbackWait = wait;
        return run(baseUrl, options, onStatus);
    }
    Run run(const std::string& baseUrl, const RunOptions& options,
            const std::function<void(const std::wstring&)>& onStatus = {}) {
        Run r;
        auto start = std::chrono::steady_clock::now();
        // The callbacks write into `r` by reference, which holds because the run reports
        // everything before updateFolder returns.
        r.outcome = updateFolder(baseUrl, options,
                                 Frontend{[&](const std::wstring& text) {
                                              // The end has to be the last call, so a text that
                                              // arrives once `finished` has an entry fails the
                                              // test.
                                              EXPECT_TRUE(r.finished.empty())
                                                  << "text after the end";
                                              // The text is stored before `onStatus` sees it. The
                                              // callback runs inside the update, so a test can
                                              // look at the folder as it is at that moment.
                                              r.texts.push_back(text);
                                              if (onStatus) onStatus(text);
                                          },
                                          [&](Outcome o) { r.finished.push_back(o); }});
        r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // Comparing with a one-element list catches three faults at once: no call, a second call,
        // and a reported outcome that differs from the returned one.
        EXPECT_EQ(r.finished, std::vector<Outcome>{r.outcome}) << "finished must come exactly once";
        return r;
    }
    Run run() { return run(store.baseUrl()); }

    // A release whose files are `contents` (path -> content), published in the store.
    update::Manifest publish(int version, const std::map<std::string, std::string>& contents) {
        update::Manifest release{version, {}};
        // store.put gives back the manifest entry for the content, so the release lists just what
        // the store serves.
        for (const auto& [path, content] : contents) release.files[path] = store.put(content);
        store.publish(release);
        return release;
    }

    std::string record() { return readWholeFile(dir / "launcher-manifest.txt"); }

    // The text expected before file `i` is fetched. `i` counts from 1, and `n` counts the files
    // this run has to fetch, not the files of the release: a resumed run with 8 of 10 files left
    // starts at 1/8.
    static std::wstring progress(int version, int i, int n, const std::string& path) {
        return L"Downloading version " + std::to_wstring(version) + L": " + std::to_wstring(i) +
               L"/" + std::to_wstring(n) + L"\n" + wide(path);
    }
};

TEST_F(UpdateRunTest, FreshInstall) {
    const auto release =
        publish(5, {{"b.txt", "bee"}, {"a/c.dat", pattern(150000)}, {"Readme", ""}});
    // The file already has the right content, but without a record the run does not rely on it:
    // b.txt is still counted and announced as 3/3.
    writeFile(dir / "b.txt", "bee");  // already there, but nothing is recorded about it

    Run r = run();
    EXPECT_EQ(r.outcome, Outcome::succeeded);
    // The order is that of the manifest's paths by byte value, so the capital R of "Readme" comes
    // before the small letters. The empty file gets a progress text like the others.
    EXPECT_EQ(r.texts,
              (std::vector<std::wstring>{L"Checking for updates...", progress(5, 1, 3, "Readme"),
                                         progress(5, 2, 3, "a/c.dat"), progress(5, 3, 3, "b.txt"),
                                         L"Version 5: starting..."}));
    EXPECT_TRUE(readWholeFile(dir / "a/c.dat") == pattern(150000));
    EXPECT_EQ(readWholeFile(dir / "b.txt"), "bee");
    EXPECT_EQ(record(), update::write(release));
}

TEST_F(UpdateRunTest, NothingToDoStillRecordsTheVersion) {
    auto release = publish(4, {{"a", "1"}});
    writeFile(dir / "a", "1");
    update::Manifest installed = release;
    installed.version = 3;
    // The leading empty line makes the record differ from what update::write gives, yet it must
    // still be read. Were it rejected, "a" would be downloaded again and a third text would
    // appear. The final comparison shows the record rewritten in its plain form with version 4.
    writeFile(dir / "launcher-manifest.txt", "\r\n" + update::write(installed));

    Run r = run();
    EXPECT_EQ(r.outcome, Outcome::succeeded);
    EXPECT_EQ(r.texts,
              (std::vector<std::wstring>{L"Checking for updates...", L"Version 4: starting..."}));
    EXPECT_EQ(record(), update::write(release));
}

// The version goes from 9 down to 3. The run follows what the server offers, whether the number is
// higher or lower, and deletions alone produce no progress text.
TEST_F(UpdateRunTest, OnlyDeletionsAndALowerVersion) {
    auto installed = publish(9, {{"keep", "k"}, {"gone", "g"}, {"sub/gone too", "t"}});
    ASSERT_EQ(run().outcome, Outcome::succeeded);
    // An unfinished download beside a dropped file has to go with it, although the record lists
    // only "gone" and not "gone.part".
    writeFile(dir / "gone.part", "left by a killed run");
    fs::remove(dir / "sub/gone too");  // already missing: no text, entry dropped all the same

    const auto release = publish(3, {{"keep", "k"}});
    Run r = run();
    EXPECT_EQ(r.texts,
              (std::vector<std::wstring>{L"Checking for updates...", L"Version 3: starting..."}));
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_FALSE(fs::exists(dir / "gone.part"));
    EXPECT_TRUE(fs::is_directory(dir / "sub")) << "directories are never removed";
    EXPECT_EQ(record(), update::write(release));
}

TEST_F(UpdateRunTest, FailedDownloadRecordsProgressAndTheNextRunResumes) {
    publish(1, {{"old.txt", "old"}});
    ASSERT_EQ(run().outcome, Outcome::succeeded);

    std::map<std::string, std::string> contents;
    for (int i = 0; i < 10; ++i) contents["f" + std::to_string(i)] = "content " + std::to_string(i);
    const auto release = publish(2, contents);
    // "content 2" and "damaged!!" are both 9 bytes long, so the size check passes and only the
    // hash can expose the damage.
    store.putAs(release.files.at("f2").sha256, "damaged!!");  // same size, other bytes

    Run failed = run();
    EXPECT_EQ(failed.outcome, Outcome::updateFailed);
    EXPECT_EQ(failed.texts,
              (std::vector<std::wstring>{L"Checking for updates...", progress(2, 1, 10, "f0"),
                                         progress(2, 2, 10, "f1"), progress(2, 3, 10, "f2"),
                                         L"Update failed: f2 arrived damaged"}));
    // After the failure the record is still version 1 and still lists old.txt, because deletions
    // wait until all files are in place. f0 and f1 were installed before the stop and are added
    // with their new entries; f2 to f9 are absent.
    update::Manifest expected{1, {{"old.txt", store.put("old")}}};
    expected.files["f0"] = release.files.at("f0");
    expected.files["f1"] = release.files.at("f1");
    EXPECT_EQ(record(), update::write(expected));
    EXPECT_TRUE(fs::exists(dir / "old.txt")) << "no deletion after a failed download";

    // This stores the right bytes under the hash that held the damaged ones, so the same published
    // manifest can now be completed.
    store.put("content 2");
    Run resumed = run();
    EXPECT_EQ(resumed.outcome, Outcome::succeeded);
    ASSERT_GE(resumed.texts.size(), 2u);
    // f0 and f1 are recorded and on disk, so 8 of the 10 files remain and the count starts again
    // at f2.
    EXPECT_EQ(resumed.texts[1], progress(2, 1, 8, "f2"));
    EXPECT_EQ(record(), update::write(release));
    EXPECT_FALSE(fs::exists(dir / "old.txt"));
}

TEST_F(UpdateRunTest, UnreachableServerFallsBackToTheInstalledGame) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(testing_support::testServer().refused) + "/";
    // A record that does not parse must not stop the run from reaching its check, and the failed
    // check must leave these bytes as they are.
    writeFile(dir / "launcher-manifest.txt", "not a manifest");

    Run nothing = run(url, 2500ms);
    EXPECT_EQ(nothing.outcome, Outcome::checkFailedNothingInstalled);
    ASSERT_EQ(nothing.texts.size(), 2u);
    const std::wstring head = L"cannot reach " + wide(url) + L"manifest.txt (error ";
    // The error number depends on the platform, so only the text before and after it is compared.
    EXPECT_TRUE(nothing.texts[1].starts_with(head)) << nothing.texts[1].c_str();
    EXPECT_TRUE(nothing.texts[1].ends_with(L")\nNothing installed yet: try again later."));
    // The 2500 ms wait is there to let a player read the reason before the game starts. With no
    // game to start the run must end at once, and a limit of 2000 ms is low enough to show that
    // the wait was skipped.
    EXPECT_LT(nothing.took, 2000ms) << "no wait without the game";
    EXPECT_EQ(record(), "not a manifest") << "a failed check changes nothing on disk";

    // The presence of this name decides between the two fallback outcomes; the unreadable record
    // plays no part in it.
    fs::create_directory(dir / "mirask.exe");  // any kind of entry counts
    Run installed = run(url, 2500ms);
    EXPECT_EQ(installed.outcome, Outcome::checkFailedGameInstalled);
    ASSERT_EQ(installed.texts.size(), 2u);
    EXPECT_TRUE(installed.texts[1].ends_with(L")\nStarting the installed version."));
    EXPECT_GE(installed.took, 2500ms);
}

TEST_F(UpdateRunTest, ManifestSizeLimit) {
    // Empty lines are ignored, so padding makes a valid manifest of any size.
    const std::string head = "version 1\n";
    // The head is 10 bytes, so this text is one byte short of the limit and is accepted. The
    // second text, with one more newline, is exactly manifestLimit bytes and is refused: the limit
    // itself is already too much.
    store.publishText(head + std::string(update::manifestLimit - 1 - head.size(), '\n'));
    EXPECT_EQ(run().outcome, Outcome::succeeded);

    store.publishText(head + std::string(update::manifestLimit - head.size(), '\n'));
    Run r = run();
    // The first run succeeded, yet nothing counts as installed, because that release put no
    // mirask.exe in the folder.
    EXPECT_EQ(r.outcome, Outcome::checkFailedNothingInstalled);
    ASSERT_EQ(r.texts.size(), 2u);
    EXPECT_EQ(r.texts[1], L"download of " + wide(store.baseUrl()) +
                              L"manifest.txt stopped\nNothing installed yet: try again later.");
}

TEST_F(UpdateRunTest, RefusedReleasesChangeNothing) {
    const std::string hash(64, 'a');
    // Hash and size are well formed in every line built here, so a refusal can only come from the
    // path or from how two paths clash.
    auto line = [&](const std::string& path) { return "file " + hash + " 1 " + path + "\n"; };
    // After an empty text and an unknown line come the path rules: the launcher's own names in any
    // letter case, as files or as folders; Windows device names in any part of a path, also with
    // an extension or with spaces before the dot; a path equal to another's PATH.part, or below
    // it; and a path that would have to be both file and folder. Letter case makes no difference:
    // "a.txt" clashes with "A.TXT.part", and "a/B" with "A/b/c/d.dat".
    const std::vector<std::string> refused = {
        "",
        "version 1\nbogus\n",
        "version 1\n" + line("LAUNCHER.CFG"),
        "version 1\n" + line("Launcher-Manifest.txt"),
        "version 1\n" + line("mirask-launcher.EXE"),
        "version 1\n" + line("launcher-manifest.txt.PART"),
        "version 1\n" + line("a.txt") + line("A.TXT.part"),
        "version 1\n" + line("con"),
        "version 1\n" + line("data/Nul.txt"),
        "version 1\n" + line("com1.dat"),
        "version 1\n" + line("x/LPT9/y"),
        "version 1\n" + line("nul .txt"),
        "version 1\n" + line("sub/COM1 .log"),
        "version 1\n" + line("aux  .a.b"),
        "version 1\n" + line("launcher-manifest.txt.part/x"),
        "version 1\n" + line("Launcher-Manifest.txt/x"),
        "version 1\n" + line("launcher.cfg/x/y"),
        "version 1\n" + line("MIRASK-LAUNCHER.EXE/x"),
        "version 1\n" + line("a") + line("a.part/b"),
        "version 1\n" + line("A") + line("a.PART/b/c"),
        "version 1\n" + line("x/a") + line("x/a.part/b"),
        "version 1\n" + line("a") + line("a/b"),
        "version 1\n" + line("a/B") + line("A/b/c/d.dat"),
    };
    writeFile(dir / "launcher-manifest.txt", "version 7\n");
    for (const auto& text : refused) {
        store.publishText(text);
        Run r = run();
        EXPECT_EQ(r.outcome, Outcome::checkFailedNothingInstalled) << text;
        EXPECT_EQ(r.texts.back(),
                  L"the update server sent a manifest this launcher cannot read\n"
                  L"Nothing installed yet: try again later.")
            << text;
        // The record is compared after each text, so a refused release that touched it is reported
        // together with the manifest that caused it.
        EXPECT_EQ(record(), "version 7\n") << text;
    }
}

// The other side of the refusals. The launcher's names are reserved only at the top of the folder,
// so tools/launcher.cfg is an ordinary file. "com0" and "nulx .txt" are no device names. "x.part"
// and "y/a.part/b" are allowed because no "x" or "y/a" is listed whose temporary file would need
// that name.
TEST_F(UpdateRunTest, NamesThatOnlyResembleRefusedOnesAreInstalled) {
    publish(1, {{"tools/launcher.cfg", "a"},
                {"com0", "b"},
                {"console.txt", "c"},
                {"data/launcher-manifest.txt", "d"},
                {"x.part", "e"},
                {"launcher.cfg2/x", "f"},
                {"y/a.part/b", "g"},
                {"nulx .txt", "h"}});
    EXPECT_EQ(run().outcome, Outcome::succeeded);
    EXPECT_EQ(readWholeFile(dir / "tools/launcher.cfg"), "a");
}

// No file changes before the record marks what the run may replace; a leftover at the record's
// temporary name that is safe to clear is cleared first.
TEST_F(UpdateRunTest, RecordThatCannotBeWrittenChangesNothing) {
    publish(1, {{"a", "1"}});
    // A folder with a file in it stands where the record's temporary file has to be written. The
    // run must not delete that file, so it cannot write the record.
    writeFile(dir / "launcher-manifest.txt.part/blocker", "");
    Run r = run();
    // Nothing has changed at this point, so the run ends like a failed check and not like a failed
    // update. With a game installed, the front end could still start it.
    EXPECT_EQ(r.outcome, Outcome::checkFailedNothingInstalled);
    EXPECT_EQ(r.texts.back(),
              L"cannot replace launcher-manifest.txt\nNothing installed yet: try again later.");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "launcher-manifest.txt"));

    fs::remove(dir / "launcher-manifest.txt.part/blocker");
    // Now the folder at the temporary name holds only an empty folder. No file is lost by clearing
    // that, so the run removes it and goes on.
    fs::create_directories(dir / "launcher-manifest.txt.part/empty");
    r = run();
    EXPECT_EQ(r.outcome, Outcome::succeeded) << r.texts.back().c_str();
    EXPECT_EQ(readWholeFile(dir / "a"), "1");
    EXPECT_FALSE(fs::exists(dir / "launcher-manifest.txt.part"));
}

// On a file system that ignores letter case, both spellings name one file. Deleting the dropped
// path Data/A.txt after installing data/a.txt would then remove the new file, so the run has to
// notice that they are the same.
TEST_F(UpdateRunTest, RenameByLetterCaseKeepsTheNewFile) {
    publish(1, {{"Data/A.txt", "old"}});
    ASSERT_EQ(run().outcome, Outcome::succeeded);
    const auto release = publish(2, {{"data/a.txt", "new"}});
    ASSERT_EQ(run().outcome, Outcome::succeeded);
    EXPECT_EQ(readWholeFile(dir / "data/a.txt"), "new");
    EXPECT_EQ(record(), update::write(release));
    // The next run finds the file in place: nothing to download.
    EXPECT_EQ(run().texts.size(), 2u);
    // The path separator tells the platforms apart: with '/' the folder is taken to be
    // case-sensitive, so the old spelling is a file of its own and must be gone.
    if (pathSeparator == L'/') {
        EXPECT_FALSE(fs::exists(dir / "Data/A.txt"))
            << "a case-sensitive folder drops the old name";
    }
}

// Every regular file below the install folder but the record, as manifest paths.
std::set<std::string> filesIn(const fs::path& root) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders are left out because a run may leave empty ones behind; only files have to match
        // the release.
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().lexically_relative(root).generic_string();
        // Only the record at the top is skipped. A file of that name in a subfolder is listed like
        // the others, and so is a stray PATH.part.
        if (path != "launcher-manifest.txt") found.insert(path);
    }
    return found;
}

// Where a killed run stops: while `path` is downloading, after `bytes` bytes of it; or right
// after `path` was moved into place, before the run took note of it.
struct Kill {
    // With `never`, the run keeps its plain fetcher. Otherwise `path` must be a path of release 2,
    // since its content is looked up there; `bytes` matters only for whileDownloading.
    enum When { never, whileDownloading, afterMoving } when = never;
    const char* path = "";
    std::size_t bytes = 0;
};

// Wraps a run's fetcher and stops the run at `kill`, saving the folder as the kill would leave
// it; the test puts that state back after the run.
class KillingFetcher : public Fetcher {
  public:
    KillingFetcher(std::unique_ptr<Fetcher> inner, const std::vector<FetchItem>& items,
                   const Kill& kill, const std::string& content, std::function<void()> save)
        : inner(std::move(inner)), items(items), kill(kill), content(content), save(save) {}

    // Files other than the chosen one go to the wrapped fetcher. For the chosen one, the folder is
    // saved first and a failure is returned afterwards, because the run reacts to the failure by
    // changing the record, which a killed process could not have done.
    Failure install(std::size_t i, std::string& error) override {
        if (items[i].path != kill.path) return inner->install(i, error);
        if (kill.when == Kill::afterMoving) {
            // A real failure of the move is passed on without saving, so it is not mistaken for
            // the planned kill.
            if (const Failure failure = inner->install(i, error); failure != Failure::none) {
                return failure;
            }
        } else {
            inner->finish();  // no other download writes this PATH.part meanwhile
            const fs::path part(localPath(kill.path) + L".part");
            // Leaves what an interrupted download would leave: for "snd" with 2 bytes, a snd.part
            // holding "so" of "sound".
            writeFile(part, content.substr(0, kill.bytes));
            save();
            error = "killed";
            return Failure::downloadFailed;
        }
        save();
        error = "killed";
        return Failure::downloadFailed;
    }
    // The remaining calls are passed on so that the wrapped fetcher sees the order it expects.
    // reportProgress is not among them, and the runs that use this class do not ask for progress.
    void prepare(std::size_t i) override { inner->prepare(i); }
    std::size_t settle() override { return inner->settle(); }
    void finish() override { inner->finish(); }

  private:
    std::unique_ptr<Fetcher> inner;
    // Refers to the run's own list, which outlives the fetcher; the kill and the content are
    // copies.
    const std::vector<FetchItem>& items;
    const Kill kill;
    const std::string content;
    std::function<void()> save;
};

// Release changes that once locked players out: release 1 is installed, then release 2 is
// applied, with one content of release 2 held back by the server until the repeat run, or with
// the run killed midway. Then release 2 is applied again, or release 3 when the case has one.
// The record must parse after each step and never vouch for content the disk lacks, and the
// folder must end holding exactly the last release, on every file system and with each fetcher.
TEST_F(UpdateRunTest, ReleaseChangesNeverLockPlayersOut) {
    using Files = std::map<std::string, std::string>;
    // A case reads as the files of release 1, the files of release 2, the held-back path or "",
    // and how the run for release 2 must end: updateFailed when content is held back or the run is
    // killed, succeeded otherwise.
    const struct {
        const char* name;
        Files first, second;
        // The store finds content by its hash, so the same content under a second path would
        // supply it after all; hence it may be used only once.
        std::string heldBack;  // a path of release 2 whose content (used once) is missing at first
        Outcome secondOutcome;
        Kill kill = {};
        // Empty means that release 2 is applied again. In the last case, the kill leaves x.part
        // holding "abcde", 5 bytes, where the record once had "12345", also 5 bytes. Release 3
        // wants "12345" back, so a check by size alone would keep the wrong content.
        Files third = {};
    } cases[] = {
        {"file becomes folder", {{"data", "file"}}, {{"data/x", "x"}}, "", Outcome::succeeded},
        {"folder becomes file",
         {{"data/x", "x"}, {"data/sub/y", "y"}},
         {{"data", "file"}},
         "",
         Outcome::succeeded},
        {"file becomes deep folder",
         {{"a/b", "b"}, {"k", "k"}},
         {{"a/b/c/d.dat", "d"}, {"k", "k"}},
         "",
         Outcome::succeeded},
        {"deep folder becomes file",
         {{"a/b/c/d.dat", "d"}, {"a/b/e", "e"}, {"a/f", "f"}},
         {{"a/b", "b"}, {"a/f", "f"}},
         "",
         Outcome::succeeded},
        {"file becomes folder, held back",
         {{"data", "file"}, {"z", "1"}},
         {{"data/x", "x"}, {"z", "z held back"}},
         "z",
         Outcome::updateFailed},
        {"folder becomes file, held back",
         {{"data/x", "x"}},
         {{"data", "file"}, {"e", "e held back"}},
         "e",
         Outcome::updateFailed},
        {"folder of another case becomes file",
         {{"Data/x", "x"}},
         {{"data", "file"}},
         "",
         Outcome::succeeded},
        {"rename by case",
         {{"Data.txt", "old"}, {"b", "b"}},
         {{"data.txt", "new"}, {"b", "b"}},
         "",
         Outcome::succeeded},
        {"rename by case, held back",
         {{"Data.txt", "old"}},
         {{"data.txt", "data held back"}},
         "data.txt",
         Outcome::updateFailed},
        {"rename by case, same content, held back",
         {{"Data.txt", "same"}, {"z", "1"}},
         {{"data.txt", "same"}, {"z", "z3 held back"}},
         "z",
         Outcome::updateFailed},
        {"rename by case, later file held back",
         {{"Data.txt", "old"}, {"z", "1"}},
         {{"data.txt", "new"}, {"z", "z2 held back"}},
         "z",
         Outcome::updateFailed},
        {"rename of a folder by case",
         {{"Maps/a", "a"}, {"Maps/b", "b"}},
         {{"maps/a", "a2"}, {"maps/b", "b2 held back"}},
         "maps/b",
         Outcome::updateFailed},
        {"temporary name of a new file is an old folder",
         {{"maps/m1.part/f", "f"}, {"k", "k"}},
         {{"maps/m1", "m1"}, {"k", "k"}},
         "",
         Outcome::succeeded},
        {"killed download, then a folder named like its temporary file",
         {{"a", "a"}},
         {{"a", "a"}, {"snd", "sound"}},
         "",
         Outcome::updateFailed,
         {Kill::whileDownloading, "snd", 2},
         {{"a", "a"}, {"snd.part/a.ogg", "ogg"}}},
        {"killed download, then its folder becomes a file",
         {{"k", "k"}},
         {{"Docs/README.txt", "readme"}, {"k", "k"}},
         "",
         Outcome::updateFailed,
         {Kill::whileDownloading, "Docs/README.txt", 3},
         {{"Docs", "docs"}, {"k", "k"}}},
        {"killed case rename, then the path is dropped",
         {{"Data.txt", "old"}, {"k", "k"}},
         {{"data.txt", "new"}, {"k", "k"}},
         "",
         Outcome::updateFailed,
         {Kill::afterMoving, "data.txt"},
         {{"k", "k"}}},
        {"killed case rename, then its folder becomes a file",
         {{"Docs/readme.txt", "old"}},
         {{"Docs/README.txt", "new"}},
         "",
         Outcome::updateFailed,
         {Kill::afterMoving, "Docs/README.txt"},
         {{"Docs", "docs"}}},
        {"killed case rename of a folder, then it becomes a file",
         {{"Maps/a", "a"}},
         {{"maps/a", "a2"}},
         "",
         Outcome::updateFailed,
         {Kill::afterMoving, "maps/a"},
         {{"maps", "maps"}}},
        {"recorded file named like a temporary file",
         {{"x.part", "12345"}},
         {{"x", "abcdefghij"}},
         "",
         Outcome::updateFailed,
         {Kill::whileDownloading, "x", 5},
         {{"x.part", "12345"}}},
    };
    // makeParallelFetcher takes one argument more than MakeFetcher allows, so a lambda supplies
    // it.
    const struct {
        const char* name;
        MakeFetcher make;
    } fetchers[] = {
        {"one after another", oneAfterAnother},
        {"parallel",
         [](const std::string& url, const std::vector<FetchItem>& items,
            const std::vector<std::string>& removed) {
             return makeParallelFetcher(url, items, removed, 4);
         }},
    };
    for (const auto& fetcher : fetchers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + fetcher.name);
            TempDir caseDir;
            // updateFolder takes no folder argument and works in the one set here, so each case
            // has to set its own before the first run.
            setFolder(caseDir.path());
            // A store of its own: a content held back in one case is not stored for the next.
            testing_support::Store store;
            // Hides the fixture's publish, which would put the release into the fixture's store
            // and not into the one of this case.
            auto publish = [&](int version, const Files& contents) {
                update::Manifest release{version, {}};
                for (const auto& [path, content] : contents)
                    release.files[path] = store.put(content);
                store.publish(release);
                return release;
            };
            const fs::path recordPath = caseDir / "launcher-manifest.txt";
            // The record parses, and vouches only for content the disk holds.
            auto recordHolds = [&] {
                update::Manifest parsed;
                // A record that cannot be read fails at once, since the next run would then not
                // know which files are its own.
                if (!update::parse(readWholeFile(recordPath), parsed)) return false;
                for (const auto& [path, file] : parsed.files) {
                    const fs::path local = caseDir / path;
                    // Two entries claim nothing about content: one whose hash is all zeros, the
                    // mark for a file that may be replaced at any moment, and one whose file is
                    // missing or is a folder. The others must match the disk by hash.
                    if (file.sha256 == std::string(64, '0') || !fs::is_regular_file(local))
                        continue;
                    if (testing_support::sha256Of(readWholeFile(local)) != file.sha256)
                        return false;
                }
                return true;
            };
            RunOptions options;
            options.makeFetcher = fetcher.make;
            publish(1, c.first);
            Run first = run(store.baseUrl(), options);
            EXPECT_EQ(first.outcome, Outcome::succeeded) << first.texts.back().c_str();

            // Built by hand because a held-back file must be listed with its true hash and size
            // while its content stays out of the store. The server then has a valid manifest and
            // one file it cannot deliver.
            update::Manifest second{2, {}};
            for (const auto& [path, content] : c.second) {
                second.files[path] =
                    path == c.heldBack
                        ? update::File{testing_support::sha256Of(content), content.size()}
                        : store.put(content);
            }
            store.publish(second);
            TempDir atKill;
            bool afterKill = false;  // what the run does after it is no run's state: it is put back
            RunOptions killed = options;
            if (c.kill.when != Kill::never) {
                killed.makeFetcher = [&](const std::string& url,
                                         const std::vector<FetchItem>& items,
                                         const std::vector<std::string>& removed) {
                    // Wraps the fetcher made by `options`, not by `killed`: the latter is this
                    // very lambda and would call itself without end.
                    return std::make_unique<KillingFetcher>(
                        options.makeFetcher(url, items, removed), items, c.kill,
                        c.second.at(c.kill.path), [&] {
                            // Copies the folder while the run is still inside install(), before it
                            // learns of the failure and settles the record.
                            copyTree(caseDir.path(), atKill.path());
                            afterKill = true;
                        });
                };
            }
            // The record as a run killed at any download would leave it.
            Run r = run(store.baseUrl(), killed, [&](const std::wstring&) {
                // Each status text is a moment at which a process could die, so the record must
                // hold at every one of them, not just at the end. After the simulated kill the
                // check stops, as that state is thrown away.
                if (!afterKill) {
                    EXPECT_TRUE(recordHolds()) << readWholeFile(recordPath);
                }
            });
            EXPECT_EQ(r.outcome, c.secondOutcome) << r.texts.back().c_str();
            if (c.kill.when != Kill::never) {
                // Replaces whatever the run did after the kill with the saved state. The case
                // folder itself stays, because it is the one the run is set to.
                for (const auto& entry : fs::directory_iterator(caseDir.path()))
                    fs::remove_all(entry);
                copyTree(atKill.path(), caseDir.path());
            }
            EXPECT_TRUE(recordHolds()) << readWholeFile(recordPath);

            // The server can deliver again, so the repeat run has no excuse left for failing.
            if (!c.heldBack.empty()) store.put(c.second.at(c.heldBack));
            update::Manifest last = second;
            if (!c.third.empty()) last = publish(3, c.third);
            // Uses `options` without the kill. The repeat run starts from whatever the failed or
            // killed run left, and has to succeed in one go.
            Run repeat = run(store.baseUrl(), options);
            EXPECT_EQ(repeat.outcome, Outcome::succeeded) << repeat.texts.back().c_str();
            // An exact match also shows that no mark and no entry of an earlier release is left in
            // the record.
            EXPECT_EQ(readWholeFile(recordPath), update::write(last));
            const Files& lastFiles = c.third.empty() ? c.second : c.third;
            // A folder renamed by case alone keeps its old spelling under Wine, which takes such
            // a rename for no change; files take the release's spelling everywhere.
            auto spelling = [](const std::string& path) {
                // With another separator, the folder part is lowered and the file name kept, so
                // "Docs/README.txt" becomes "docs/README.txt" and a wrongly spelled file name is
                // still noticed. With '/', or for a file at the top, the path is compared as it
                // is.
                const std::size_t slash = path.rfind('/');
                if (pathSeparator == L'/' || slash == std::string::npos) return path;
                return update::lowerAscii(path.substr(0, slash)) + path.substr(slash);
            };
            std::set<std::string> expected, found;
            for (const auto& entry : lastFiles) expected.insert(spelling(entry.first));
            for (const auto& path : filesIn(caseDir.path())) found.insert(spelling(path));
            // Comparing whole sets finds leftovers as well as missing files: an old spelling, a
            // dropped file or a forgotten PATH.part would each be one entry too many.
            EXPECT_EQ(found, expected);
            for (const auto& [path, content] : lastFiles) {
                EXPECT_EQ(readWholeFile(caseDir / path), content) << path;
            }
            // Two texts are the check and the start. A third would mean that the run downloaded
            // something again because the record did not match the disk.
            EXPECT_EQ(run(store.baseUrl(), options).texts.size(), 2u)
                << "a later run has nothing to do";
        }
    }
}

// A folder that still holds a player's own file is left alone where a release puts a file.
TEST_F(UpdateRunTest, FolderWithAPlayersFileStaysInTheWay) {
    publish(1, {{"data/x", "x"}});
    ASSERT_EQ(run().outcome, Outcome::succeeded);
    // No release lists this file, so the run may not remove it, and the folder "data" cannot make
    // room for the file "data".
    writeFile(dir / "data/mine.sav", "mine");
    publish(2, {{"data", "file"}});
    Run r = run();
    EXPECT_EQ(r.outcome, Outcome::updateFailed);
    EXPECT_EQ(r.texts.back(), L"Update failed: cannot replace data");
    EXPECT_EQ(readWholeFile(dir / "data/mine.sav"), "mine");
    // The failed run must still leave a record that the next one can read. The local name hides
    // the fixture's record(), so the file is read directly.
    update::Manifest record;
    EXPECT_TRUE(update::parse(readWholeFile(dir / "launcher-manifest.txt"), record));
}

// A player's folder where the record has a file is never taken for that file, whatever size
// the platform reports for it: an empty one gives way to the file, one holding a player's file
// stays and the reason names it.
TEST_F(UpdateRunTest, FolderWhereTheRecordHasAFile) {
    fs::create_directory(dir / "logs");
    // The content is made as long as the size the platform reports for an empty folder. A run that
    // compared sizes without asking whether the entry is a regular file would take the folder for
    // the recorded file.
    const std::string logs(testing_support::folderSize(dir / "logs"), 'l');
    fs::remove(dir / "logs");
    publish(1, {{"logs", logs}, {"k", "k"}});
    ASSERT_EQ(run().outcome, Outcome::succeeded);

    fs::remove(dir / "logs");
    // An empty folder takes the file's place behind the record's back. The next run has to see
    // that the file is missing, clear the folder and download again.
    fs::create_directory(dir / "logs");
    Run r = run();
    EXPECT_EQ(r.outcome, Outcome::succeeded) << r.texts.back().c_str();
    EXPECT_EQ(readWholeFile(dir / "logs"), logs);

    fs::remove(dir / "logs");
    // The same swap, but now the folder holds something that is not the run's to delete, so the
    // update fails and the file stays.
    writeFile(dir / "logs/mine.txt", "mine");
    r = run();
    EXPECT_EQ(r.outcome, Outcome::updateFailed);
    EXPECT_EQ(r.texts.back(), L"Update failed: cannot replace logs");
    EXPECT_EQ(readWholeFile(dir / "logs/mine.txt"), "mine");
}

// What stops a run comes back as a value beside its texts: the kind, the file and the cause,
// which is the text the last status shows, with the launcher's fetcher and the engine's alike.
TEST_F(UpdateRunTest, ResultNamesTheKindThePathAndTheCause) {
    // One case's store, folder and options; `arrange` publishes, breaks something, and says
    // which cause the run must give.
    struct Trial {
        Store store;
        fs::path dir;
        // Initialised from `store`, so it has to be declared after it. A case may point it
        // elsewhere before the run.
        std::string baseUrl = store.baseUrl();
        RunOptions options;
        std::string cause;
        bool alone = false;  // release 1 lists b.dat alone, not after a.txt
        // A member, and not a local of `arrange`, so that the file is still open while the run is
        // going.
        std::ifstream held;  // a file the run finds open
        // Release 1: a.txt, and b.dat listed as `b`, which the store holds unless not `stored`.
        update::File publish(const std::string& b, bool stored = true) {
            // The entry is worked out from the content itself, so b.dat can be listed correctly
            // even when the store does not hold it.
            const update::File entry{testing_support::sha256Of(b), b.size()};
            if (stored) store.put(b);
            update::Manifest release{1, {{"b.dat", entry}}};
            // a.txt sorts before b.dat, so a failure at b.dat comes after one file has been
            // installed, and the result must name the second file and not the first.
            if (!alone) release.files["a.txt"] = store.put("a");
            store.publish(release);
            return entry;
        }
        // Download failures name the address of the content, which is its hash below files/, and
        // not the path in the folder.
        std::string contentUrl(const update::File& file) const {
            return baseUrl + "files/" + file.sha256;
        }
    };
    // Long enough for the reset to come in the middle of it. The table's lambda holds a reference,
    // so this has to outlive the table.
    const std::string big = pattern(300000);
    const struct {
        const char* name;
        std::function<void(Trial&)> arrange;
        Outcome outcome;
        Failure failure;
        std::string path;
    } cases[] = {
        {"nothing wrong", [](Trial& t) { t.publish("b"); }, Outcome::succeeded, Failure::none, ""},
        {"no manifest", [](Trial& t) { t.cause = t.baseUrl + "manifest.txt answered 404"; },
         Outcome::checkFailedNothingInstalled, Failure::checkFailed, ""},
        {"manifest unreadable",
         [](Trial& t) {
             t.store.publishText("version 1\nbogus\n");
             t.cause = "the update server sent a manifest this launcher cannot read";
         },
         Outcome::checkFailedNothingInstalled, Failure::checkFailed, ""},
        {"record cannot be replaced",
         [](Trial& t) {
             t.publish("b");
             // As the record's temporary file cannot be written, the result names the record
             // itself, although b.dat was the file to be installed.
             writeFile(t.dir / "launcher-manifest.txt.part/blocker", "");
             t.cause = "cannot replace launcher-manifest.txt";
         },
         Outcome::checkFailedNothingInstalled, Failure::recordUnwritable, "launcher-manifest.txt"},
        {"refused before the first change",
         [](Trial& t) {
             t.publish("b");
             // A release is published so that there is something to refuse. Unlike an unwritable
             // record, a refusal ends as updateFailed, and its path is empty because it concerns
             // no single file.
             t.options.beforeChanges = [](const std::vector<FetchItem>&, const std::string&,
                                          std::string& error) {
                 error = "no room";
                 return false;
             };
             t.cause = "no room";
         },
         Outcome::updateFailed, Failure::refused, ""},
        {"content missing on the server",
         [](Trial& t) { t.cause = t.contentUrl(t.publish("b", false)) + " answered 404"; },
         Outcome::updateFailed, Failure::downloadFailed, "b.dat"},
        {"content cut by a reset",
         [&big](Trial& t) {
             t.alone = true;  // a.txt, shorter than what comes before the reset, might come whole
             t.baseUrl = t.store.faultyBaseUrl("reset", 1000);
             // baseUrl was changed one line earlier, since contentUrl builds the expected address
             // from it.
             t.cause = "download of " + t.contentUrl(t.publish(big)) + " cut";
         },
         Outcome::updateFailed, Failure::downloadFailed, "b.dat"},
        {"content damaged",
         [](Trial& t) {
             // "b" and "c" are both one byte, so the size is right and only the hash gives the
             // damage away.
             t.store.putAs(t.publish("b", false).sha256, "c");
             t.cause = "b.dat arrived damaged";
         },
         Outcome::updateFailed, Failure::damaged, "b.dat"},
        {"a player's folder at the temporary name",
         [](Trial& t) {
             t.publish("b");
             // The download cannot even begin: its temporary name is a folder holding a file that
             // is not the run's to remove.
             writeFile(t.dir / "b.dat.part/mine", "mine");
             t.cause = "cannot write b.dat";
         },
         Outcome::updateFailed, Failure::cannotWrite, "b.dat"},
        {"a player's folder at the file's name",
         [](Trial& t) {
             t.publish("b");
             // Here the temporary name is free and the content arrives whole; it is the move onto
             // b.dat that fails, hence cannotReplace and not cannotWrite.
             writeFile(t.dir / "b.dat/mine", "mine");
             t.cause = "cannot replace b.dat";
         },
         Outcome::updateFailed, Failure::cannotReplace, "b.dat"},
        // Windows refuses to replace an open file; Linux replaces it all the same.
        {"the file open in another program",
         [](Trial& t) {
             t.publish("b");
             writeFile(t.dir / "b.dat", "old");
             // The stream stays open until `trial` goes away at the end of the case, after the
             // run.
             t.held.open(t.dir / "b.dat");
             t.cause = "close mirask first (b.dat is in use)";
         },
         Outcome::updateFailed, Failure::inUse, "b.dat"},
    };
    const struct {
        const char* name;
        MakeFetcher make;
    } fetchers[] = {
        {"one after another", oneAfterAnother},
        {"parallel",
         [](const std::string& url, const std::vector<FetchItem>& items,
            const std::vector<std::string>& removed) {
             return makeParallelFetcher(url, items, removed, 4);
         }},
    };
    for (const auto& fetcher : fetchers) {
        for (const auto& c : cases) {
            if (c.failure == Failure::inUse && pathSeparator == L'/') continue;
            SCOPED_TRACE(std::string(c.name) + ", " + fetcher.name);
            TempDir caseDir;
            setFolder(caseDir.path());
            Trial trial;
            trial.dir = caseDir.path();
            trial.options.makeFetcher = fetcher.make;
            // Has to come before the run: it publishes, sets the cause and may change both the
            // base URL and the options.
            c.arrange(trial);
            RunResult result;
            std::vector<std::wstring> texts;
            // Called directly because the fixture's run() does not ask for a RunResult.
            const Outcome outcome = updateFolder(
                trial.baseUrl, trial.options,
                {[&](const std::wstring& text) { texts.push_back(text); }, [](Outcome) {}},
                &result);
            EXPECT_EQ(result.outcome, outcome);
            EXPECT_EQ(result.outcome, c.outcome);
            EXPECT_EQ(result.failure, c.failure);
            EXPECT_EQ(result.path, c.path);
            EXPECT_EQ(result.cause, trial.cause);
            // The cause is the text the last status shows.
            ASSERT_FALSE(texts.empty());
            // Each kind of failure wraps the same cause in its own words. A success shows no
            // cause, so for it only the empty cause compared above counts.
            if (c.outcome == Outcome::updateFailed) {
                EXPECT_EQ(texts.back(), L"Update failed: " + wide(trial.cause));
            } else if (c.outcome != Outcome::succeeded) {
                // No case puts a mirask.exe in the folder, so a failed check can only end with
                // this line.
                EXPECT_EQ(texts.back(),
                          wide(trial.cause) + L"\nNothing installed yet: try again later.");
            }
        }
    }
}

// A run killed after replacing its first file, with its second half downloaded: the state is
// captured when the second download starts, and put back after the run.
class KilledRunTest : public UpdateRunTest {
  protected:
    void SetUp() override {
        UpdateRunTest::SetUp();
        oldRelease = publish(1, {{"one.dat", "old one"}, {"two.dat", "old two"}, {"keep", "k"}});
        ASSERT_EQ(run().outcome, Outcome::succeeded);
        // "keep" is unchanged, so the plan has two files and two.dat is announced as 2/2.
        publish(2, {{"one.dat", "new one"}, {"two.dat", "new two"}, {"keep", "k"}});

        std::string recordAtKill;
        run(store.baseUrl(), 0ms, [&](const std::wstring& text) {
            // When this text is reported, one.dat has been replaced and two.dat has not been
            // started. The run then goes on to its end, so the record is copied now and written
            // back below.
            if (text == progress(2, 2, 2, "two.dat")) recordAtKill = record();
        });
        writeFile(dir / "launcher-manifest.txt", recordAtKill);
        writeFile(dir / "one.dat", "new one");
        writeFile(dir / "two.dat", "old two");
        // The first 3 of the 7 bytes of "new two", as a download cut short would leave them.
        writeFile(dir / "two.dat.part", "new");
    }
    update::Manifest oldRelease;
};

TEST_F(KilledRunTest, RecordNeverVouchesForReplacedFiles) {
    update::Manifest record;
    ASSERT_TRUE(update::parse(readWholeFile(dir / "launcher-manifest.txt"), record));
    EXPECT_EQ(record.version, 1);
    // Both files were marked before the first change, so both hashes are zeros although one.dat is
    // already new and two.dat still old. The version stays 1 until the whole release is in place,
    // and the untouched "keep" retains its full entry.
    EXPECT_EQ(record.files.at("one.dat").sha256, std::string(64, '0'));
    EXPECT_EQ(record.files.at("two.dat").sha256, std::string(64, '0'));
    EXPECT_EQ(record.files.at("keep"), oldRelease.files.at("keep"));
}

// The marked entries still name their paths, so a release that no longer lists them can delete the
// files, including the half-finished two.dat.part.
TEST_F(KilledRunTest, NextReleaseDropsThePaths) {
    const auto release = publish(3, {{"keep", "k"}});
    ASSERT_EQ(run().outcome, Outcome::succeeded);
    for (const char* gone : {"one.dat", "two.dat", "two.dat.part"}) {
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    }
    EXPECT_EQ(record(), update::write(release));
}

// The record's version is 1, the same as the release offered, so the version alone must not end
// the run early. "new one" and "old one" are also both 7 bytes long; the zeroed hash is what shows
// that one.dat cannot be relied on.
TEST_F(KilledRunTest, NextReleaseGoesBackToTheOldContent) {
    store.publish(oldRelease);
    ASSERT_EQ(run().outcome, Outcome::succeeded);
    EXPECT_EQ(readWholeFile(dir / "one.dat"), "old one");
    EXPECT_EQ(readWholeFile(dir / "two.dat"), "old two");
    EXPECT_FALSE(fs::exists(dir / "two.dat.part"));
}

}  // namespace
