// Network faults during a whole update run, each against a real socket of the test server:
// every case ends with its exact text and leaves the folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/fast_update.h"
#include "launcher/local_files.h"
#include "launcher/update_run.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWholeFile;

// `expected` with "{N}" standing for a decimal error number.
bool matches(const std::wstring& actual, const std::wstring& expected) {
    auto at = expected.find(L"{N}");
    if (at == std::wstring::npos) return actual == expected;
    // The 3 skips the marker "{N}" itself. With "(error {N})" the head is "(error " and the tail
    // is ")".
    std::wstring head = expected.substr(0, at), tail = expected.substr(at + 3);
    // The size test demands at least one character between head and tail. It also keeps the two
    // from overlapping, so the length computed below cannot wrap around. "(error )" is refused
    // here, while "(error 12)" leaves "12" to be checked.
    if (actual.size() <= head.size() + tail.size() || !actual.starts_with(head) ||
        !actual.ends_with(tail)) {
        return false;
    }
    std::wstring number = actual.substr(head.size(), actual.size() - head.size() - tail.size());
    return number.find_first_not_of(L"0123456789") == std::wstring::npos;
}

// Starts each test with release 1 installed and release 2 published, so a faulty run has both
// something to fetch and something to damage.
class FaultMatrixTest : public testing_support::FolderTest {
  protected:
    void SetUp() override {
        FolderTest::SetUp();
        update::Manifest installed{1, {{"a.txt", store.put("old a")}}};
        store.publish(installed);
        // Without this first install the later checks for an unchanged folder would compare
        // against nothing, so a failure ends the set-up.
        ASSERT_EQ(run(store.baseUrl()), Outcome::succeeded);
        // Taken before any fault, as the exact bytes the record must still hold after each failed
        // run.
        installedRecord = readWholeFile(dir / "launcher-manifest.txt");
        // The same file name with other content: an a.txt that no longer reads "old a" shows that
        // a failed run touched it.
        release = {2, {{"a.txt", store.put(testing_support::pattern(300000))}}};
        store.publish(release);
    }

    update::Manifest release;
    std::string installedRecord;
};

TEST_F(FaultMatrixTest, EveryFaultEndsWithItsTextAndHarmsNothing) {
    const auto& server = testing_support::testServer();
    const std::wstring nothing = L"\nNothing installed yet: try again later.";
    // A query keeps the fault routes' paths whole: base + "manifest.txt" lands on the route.
    auto manifestFault = [&](const std::string& route) { return server.httpUrl(route + "?/"); };
    // Files are requested by the hash of their content, not by name, so the expected text needs
    // the hash from the published release.
    auto fileUrl = [&](const std::string& base) {
        return widen(base + "files/" + release.files.at("a.txt").sha256);
    };
    // The manifest is fetched the same way by both runs; the files by the launcher's own
    // fetcher, or by the fast build's, through its shared session and the engine's download.
    enum Runs { launcherOnly, bothRuns };
    struct Case {
        const char* name;
        std::string baseUrl;
        Outcome outcome;
        std::wstring text;
        // The manifest cases leave this default and so run once; the file cases set bothRuns.
        Runs runs = launcherOnly;
    };
    const std::string reset = manifestFault("reset/5000/100");
    const std::string stallBody = manifestFault("stall-body/5000/100/100");
    // These addresses still deliver the manifest, so the run gets as far as the file and fails
    // there with updateFailed.
    const std::string fileReset = store.faultyBaseUrl("reset", 1000);
    const std::string fileStall = store.faultyBaseUrl("stall", 1000);
    const std::string fileGarbage = store.faultyBaseUrl("garbage", 0);
    const std::string fileLoop = store.faultyBaseUrl("loop", 0);
    // The wording depends on how far the answer got. A body that breaks off or stalls is reported
    // as "cut"; silence before the status, garbage or a redirect loop is "cannot reach" with an
    // error number, matched through "{N}".
    const std::vector<Case> cases = {
        {"manifest reset", reset, Outcome::checkFailedNothingInstalled,
         L"download of " + widen(reset) + L"manifest.txt cut" + nothing},
        {"manifest stalls before its status", manifestFault("stall/100"),
         Outcome::checkFailedNothingInstalled,
         L"cannot reach " + widen(manifestFault("stall/100")) + L"manifest.txt (error {N})" +
             nothing},
        {"manifest stalls in its body", stallBody, Outcome::checkFailedNothingInstalled,
         L"download of " + widen(stallBody) + L"manifest.txt cut" + nothing},
        {"manifest garbage", manifestFault("garbage"), Outcome::checkFailedNothingInstalled,
         L"cannot reach " + widen(manifestFault("garbage")) + L"manifest.txt (error {N})" +
             nothing},
        {"manifest redirect loop", manifestFault("loop"), Outcome::checkFailedNothingInstalled,
         L"cannot reach " + widen(manifestFault("loop")) + L"manifest.txt (error {N})" + nothing},
        {"file reset", fileReset, Outcome::updateFailed,
         L"Update failed: download of " + fileUrl(fileReset) + L" cut", bothRuns},
        {"file stalls in its body", fileStall, Outcome::updateFailed,
         L"Update failed: download of " + fileUrl(fileStall) + L" cut", bothRuns},
        {"file garbage", fileGarbage, Outcome::updateFailed,
         L"Update failed: cannot reach " + fileUrl(fileGarbage) + L" (error {N})", bothRuns},
        {"file redirect loop", fileLoop, Outcome::updateFailed,
         L"Update failed: cannot reach " + fileUrl(fileLoop) + L" (error {N})", bothRuns},
    };
    // The nine cases run with the launcher's own fetcher first, then the four file cases again
    // with the fast build, all in the same folder.
    for (const bool fast : {false, true}) {
        for (const auto& c : cases) {
            if (fast && c.runs == launcherOnly) continue;
            const std::string name = std::string(c.name) + (fast ? " (fast build)" : "");
            // Both kinds of run append to this list, so it is emptied to make the last text belong
            // to the current case.
            texts.clear();
            const Outcome outcome =
                fast
                    ? updateFolder(c.baseUrl, fastRunOptions(std::chrono::milliseconds(0), nullptr),
                                   {[&](const std::wstring& text) { texts.push_back(text); },
                                    [](Outcome) {}})
                    : run(c.baseUrl);
            EXPECT_EQ(outcome, c.outcome) << name;
            // An assertion that stops the test, because back() on an empty list is undefined.
            ASSERT_FALSE(texts.empty()) << name;
            EXPECT_TRUE(matches(texts.back(), c.text))
                << name << " gave: " << std::string(texts.back().begin(), texts.back().end());
            // Installed file, temporary file and record are checked after each case, since the
            // folder left by one case is the starting point of the next.
            EXPECT_EQ(readWholeFile(dir / "a.txt"), "old a") << name;
            EXPECT_FALSE(fs::exists(dir / "a.txt.part")) << name;
            EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"), installedRecord) << name;
        }
    }
}

}  // namespace
