// Drives the launcher's window from another process, as a player would: find it, read the
// status text and the buttons' state, click, press Enter, close. Prints what it sees as
// UTF-8 lines on standard output; the exit code says whether the awaited state came.
//
//   driver state                    the state now: "play=0|1 log=0|1", then the text
//   driver wait-window MS           until the window exists
//   driver wait-status TEXT MS      until the status text contains TEXT
//   driver wait-enabled MS          until both buttons are enabled
//   driver wait-gone MS             until the window is gone
//   driver click play|log           a click on a button
//   driver enter                    Enter on the default button
//   driver close                    the close box
//   driver progress                 the fast build's progress bar and its line:
//                                   "bar=POS/MAX shown=0|1", then the line
//
// `--desktop NAME` first runs the command on the Wine desktop NAME, where a program started with
// `explorer /desktop=NAME,WxH` has its window (a virtual desktop draws captions, as Windows);
// it waits up to 20 s for that desktop to exist.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HWND launcher() { return FindWindowW(L"mirask_launcher", nullptr); }

HWND child(HWND window, int id) { return GetDlgItem(window, id); }

std::string utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

std::wstring text(HWND control) {
    wchar_t buffer[4096] = {};
    DWORD_PTR ignored;
    SendMessageTimeoutW(control, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer), SMTO_BLOCK,
                        2000, &ignored);
    return buffer;
}

bool bothEnabled(HWND window) {
    return IsWindowEnabled(child(window, 1)) && IsWindowEnabled(child(window, 2));
}

// The fast build's bar (identifier 3) and its line (4).
int printProgress() {
    HWND window = launcher();
    HWND bar = window ? child(window, 3) : nullptr;
    if (!bar) {
        std::puts(window ? "no progress bar" : "no window");
        return 1;
    }
    DWORD_PTR position = 0, maximum = 0;
    SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_BLOCK, 2000, &position);
    SendMessageTimeoutW(bar, PBM_GETRANGE, FALSE, 0, SMTO_BLOCK, 2000, &maximum);
    std::printf("bar=%u/%u shown=%d\n%s\n", static_cast<unsigned>(position),
                static_cast<unsigned>(maximum), IsWindowVisible(bar) ? 1 : 0,
                utf8(text(child(window, 4))).c_str());
    return 0;
}

int printState() {
    HWND window = launcher();
    if (!window) {
        std::puts("no window");
        return 1;
    }
    std::printf("play=%d log=%d\n%s\n", IsWindowEnabled(child(window, 1)) ? 1 : 0,
                IsWindowEnabled(child(window, 2)) ? 1 : 0, utf8(text(child(window, 0))).c_str());
    return 0;
}

template <typename Condition>
int waitFor(const wchar_t* milliseconds, Condition condition) {
    DWORD limit = GetTickCount() + static_cast<DWORD>(std::wcstoul(milliseconds, nullptr, 10));
    while (!condition()) {
        if (static_cast<LONG>(GetTickCount() - limit) > 0) {
            printState();
            return 1;
        }
        Sleep(50);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 2 && std::wstring(argv[1]) == L"--desktop") {
        // The desktop comes with the first program started on it: it may take a while.
        HDESK desktop = OpenDesktopW(argv[2], 0, FALSE, GENERIC_ALL);
        for (int i = 0; !desktop && i < 400; ++i) {
            Sleep(50);
            desktop = OpenDesktopW(argv[2], 0, FALSE, GENERIC_ALL);
        }
        // Before this thread has any window: only then may it change desktops.
        if (!desktop || !SetThreadDesktop(desktop)) {
            std::puts("no desktop");
            return 1;
        }
        argc -= 2;
        argv += 2;
    }
    std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"state") return printState();
    if (command == L"progress") return printProgress();
    if (command == L"wait-window" && argc == 3) {
        return waitFor(argv[2], [] { return launcher() != nullptr; });
    }
    if (command == L"wait-gone" && argc == 3) {
        return waitFor(argv[2], [] { return launcher() == nullptr; });
    }
    if (command == L"wait-status" && argc == 4) {
        return waitFor(argv[3], [&] {
            HWND window = launcher();
            return window && text(child(window, 0)).find(argv[2]) != std::wstring::npos;
        });
    }
    if (command == L"wait-enabled" && argc == 3) {
        return waitFor(argv[2], [] { return launcher() && bothEnabled(launcher()); });
    }
    HWND window = launcher();
    if (!window) {
        std::puts("no window");
        return 1;
    }
    if (command == L"click" && argc == 3) {
        int id = std::wstring(argv[2]) == L"log" ? 2 : 1;
        PostMessageW(child(window, id), BM_CLICK, 0, 0);
        return 0;
    }
    if (command == L"enter") {
        HWND play = child(window, 1);
        PostMessageW(play, WM_KEYDOWN, VK_RETURN, 0);
        PostMessageW(play, WM_KEYUP, VK_RETURN, 0);
        return 0;
    }
    if (command == L"close") {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    }
    std::fputs(
        "usage: driver [--desktop NAME] state|wait-window MS|wait-status TEXT MS|wait-enabled MS|"
        "wait-gone MS|click play|log|enter|close|progress\n",
        stderr);
    return 2;
}
