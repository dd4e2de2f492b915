// Files held open by the running game (a second process): Windows refuses to replace them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/file_ops.h"
#include "launcher/install.h"
#include "launcher/local_files.h"
#include "launcher/update_run.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWholeFile;
using testing_support::writeFile;

// The stand-in game, started from the install folder, holding `path` open until released.
class HeldFile {
  public:
    HeldFile(const fs::path& folder, const std::string& path) : folder_(folder) {
        fs::copy_file(MIRASK_STAND_IN, folder / "mirask.exe");
        writeFile(folder / "stand-in-hold.txt", path);
        std::wstring command = L"\"" + (folder / "mirask.exe").wstring() + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  folder.wstring().c_str(), &startup, &process_);
        for (int i = 0; started_ && i < 400 && !fs::exists(folder / "stand-in-holding"); ++i) {
            Sleep(25);
        }
    }
    ~HeldFile() {
        writeFile(folder_ / "stand-in-release", "");
        if (!started_) return;
        WaitForSingleObject(process_.hProcess, 10000);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    bool holding() const { return readWholeFile(folder_ / "stand-in-holding") == "holding\n"; }

  private:
    fs::path folder_;
    PROCESS_INFORMATION process_ = {};
    bool started_ = false;
};

using WindowsFilesTest = testing_support::FolderTest;

TEST_F(WindowsFilesTest, FileHeldByTheGameIsInUse) {
    writeFile(dir / "data/x.dat", "old");
    {
        HeldFile game(dir.path(), "data\\x.dat");
        ASSERT_TRUE(game.holding());
        std::string error;
        EXPECT_EQ(install(store.baseUrl(), "data/x.dat", store.put("new"), error), Failure::inUse);
        EXPECT_EQ(error, "close mirask first (data/x.dat is in use)");
        EXPECT_FALSE(fs::exists(dir / "data/x.dat.part"));
    }
    EXPECT_EQ(readWholeFile(dir / "data/x.dat"), "old");
}

// The file layer's side of it: the move is refused as "in use", and the reason names the path as
// it was given.
TEST_F(WindowsFilesTest, LayerTellsAFileHeldOpenFromOtherFailures) {
    writeFile(dir / "held.dat", "old");
    writeFile(dir / "new.part", "new");
    {
        HeldFile game(dir.path(), "held.dat");
        ASSERT_TRUE(game.holding());
        std::string reason;
        EXPECT_EQ(replaceFile(localOf(dir / "new.part"), localOf(dir / "held.dat"), &reason),
                  Replaced::inUse);
        EXPECT_TRUE(reason.starts_with("cannot replace " + utf8(dir / "held.dat") + ": "))
            << reason;
    }
    EXPECT_EQ(readWholeFile(dir / "held.dat"), "old");
}

void makeReadOnly(const fs::path& path) {
    SetFileAttributesW(path.wstring().c_str(), FILE_ATTRIBUTE_READONLY);
}

// Files a player (or a tool) made read-only stay the release's: replaced when it changes them,
// deleted when it drops them, and the record with them. Root ignores the bit for a replace under
// Wine, not for a delete.
TEST_F(WindowsFilesTest, ReadOnlyFilesAreReplacedAndDeleted) {
    store.publish({1, {{"keep.dat", store.put("old")}, {"gone.dat", store.put("gone")}}});
    ASSERT_EQ(run(store.baseUrl()), Outcome::succeeded);
    for (const char* name : {"keep.dat", "gone.dat", "launcher-manifest.txt"}) {
        makeReadOnly(dir / name);
    }
    const update::Manifest release{2, {{"keep.dat", store.put("new")}}};
    store.publish(release);
    EXPECT_EQ(run(store.baseUrl()), Outcome::succeeded) << texts.back().c_str();
    EXPECT_EQ(readWholeFile(dir / "keep.dat"), "new");
    EXPECT_FALSE(fs::exists(dir / "gone.dat"));
    EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"), update::write(release));
}

// Root ignores read-only bits under Wine, so the record is made unwritable by holding it open.
// No file changes before the record marks what the run may replace: the check fails instead.
TEST_F(WindowsFilesTest, RecordThatCannotBeReplacedChangesNothing) {
    update::Manifest release{2, {{"a", store.put("1")}}};
    store.publish(release);
    writeFile(dir / "launcher-manifest.txt", "version 1\n");

    std::vector<std::wstring> texts;
    Outcome outcome;
    {
        HeldFile game(dir.path(), "launcher-manifest.txt");
        ASSERT_TRUE(game.holding());
        outcome =
            updateFolder(store.baseUrl(), std::chrono::milliseconds(0),
                         {[&](const std::wstring& t) { texts.push_back(t); }, [](Outcome) {}});
    }
    EXPECT_EQ(outcome, Outcome::checkFailedGameInstalled);
    EXPECT_EQ(texts.back(),
              L"cannot replace launcher-manifest.txt\nStarting the installed version.");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(readWholeFile(dir / "launcher-manifest.txt"), "version 1\n");
    EXPECT_FALSE(fs::exists(dir / "launcher-manifest.txt.part"));
}

}  // namespace
