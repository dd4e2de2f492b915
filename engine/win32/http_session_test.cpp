// How many WinHTTP sessions an update run opens. Wine keeps connections across sessions and
// Windows does not, so the sessions, not the connections, show whether downloads share theirs:
// WinHttpOpen is counted through the test program's own import of it.
#include <windows.h>

#include <winhttp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "engine/fast_update.h"
#include "engine/http_session.h"
#include "launcher/local_files.h"
#include "tests/support.h"

// The import address table's entry the calls go through.
extern "C" decltype(&WinHttpOpen) __imp_WinHttpOpen;

namespace {

std::atomic<int> sessionsOpened{0};
decltype(&WinHttpOpen) realWinHttpOpen = nullptr;

HINTERNET WINAPI countingWinHttpOpen(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass,
                                     DWORD flags) {
    ++sessionsOpened;
    return realWinHttpOpen(agent, access, proxy, bypass, flags);
}

// Points the import at the counter while it lives.
class SessionCounter {
  public:
    SessionCounter() { swap(countingWinHttpOpen); }
    ~SessionCounter() { swap(realWinHttpOpen); }

  private:
    void swap(decltype(&WinHttpOpen) to) {
        DWORD was = 0;
        VirtualProtect(&__imp_WinHttpOpen, sizeof(__imp_WinHttpOpen), PAGE_READWRITE, &was);
        if (!realWinHttpOpen) realWinHttpOpen = __imp_WinHttpOpen;
        __imp_WinHttpOpen = to;
        VirtualProtect(&__imp_WinHttpOpen, sizeof(__imp_WinHttpOpen), was, &was);
    }
};

class HttpSessionTest : public testing_support::FolderTest {};

// 200 small files: the launcher's own run opens a session for each, the fast build's one for
// all of them (the manifest, fetched before, is left out).
TEST_F(HttpSessionTest, FastRunOpensOneSessionForAllItsDownloads) {
    update::Manifest release{1, {}};
    for (int i = 0; i < 200; ++i) {
        release.files["f/" + std::to_string(i)] = store.put("file " + std::to_string(i));
    }
    store.publish(release);
    struct Case {
        const char* name;
        RunOptions options;
        int sessions;
    };
    RunOptions oneAfterAnother;
    const Case cases[] = {
        {"one after another", oneAfterAnother, 200},
        {"fast", fastRunOptions(std::chrono::milliseconds(0), nullptr), 1},
    };
    for (const auto& c : cases) {
        testing_support::TempDir folder;
        setFolder(folder.path());
        RunOptions options = c.options;
        int openedBefore = -1;
        options.makeFetcher = [&, make = c.options.makeFetcher](
                                  const std::string& url, const std::vector<FetchItem>& items,
                                  const std::vector<std::string>& removed) {
            openedBefore = sessionsOpened;
            return make(url, items, removed);
        };
        SessionCounter counter;
        EXPECT_EQ(
            updateFolder(store.baseUrl(), options, {[](const std::wstring&) {}, [](Outcome) {}}),
            Outcome::succeeded)
            << c.name;
        EXPECT_EQ(sessionsOpened - openedBefore, c.sessions) << c.name;
    }
}

}  // namespace
