// The launcher's window: a status text and two buttons. A click starts one update run on a
// detached worker thread; the worker reports only through the two posted messages below, and
// the window shows each text, then starts the game or makes the buttons usable again. The fast
// build adds a progress bar and a line of bytes, speed and time left between the text and the
// buttons, fed by a third posted message.
#include <windows.h>
#ifdef MIRASK_FAST_UPDATE
// After windows.h, which it needs.
#include <commctrl.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/config.h"
#include "launcher/local_files.h"
#include "launcher/update_run.h"
#ifdef MIRASK_FAST_UPDATE
#include <mutex>

#include "engine/fast_update.h"
#include "launcher/progress_text.h"
#endif
#ifdef MIRASK_RELEASE_KEYS
#include "launcher/release_check.h"
#endif

namespace {

constexpr UINT statusMessage = WM_APP;        // lParam: heap std::wstring, owned by the receiver
constexpr UINT finishedMessage = WM_APP + 1;  // wParam: 1 start the game, 0 do not

HWND window;
HWND statusText;
HWND playButton;
HWND logButton;
std::atomic<bool> withLog{false};
// Set while a run is active, on the window's thread only: commands can still arrive with the
// buttons disabled (the dialog keyboard interface, or clicks some platforms deliver anyway).
bool running = false;

void status(const std::wstring& text) {
    auto* copy = new std::wstring(text);
    if (!PostMessageW(window, statusMessage, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
}

#ifdef MIRASK_FAST_UPDATE
constexpr UINT progressMessage = WM_APP + 2;  // the figures wait in `latest`
constexpr int barRange = 1000;
// The space the bar and its line take between the status text and the buttons.
constexpr int progressHeight = 40;

HWND progressBar;
HWND progressLine;
ProgressText progressText;  // the window's thread only

struct Figures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
std::mutex latestMutex;
Figures latest;               // the newest report; guarded by `latestMutex`
bool progressQueued = false;  // a progressMessage waits in the queue; `latestMutex`

// Keeps the newest figures and posts a message only when none waits: however the reports come,
// at most one is queued, and the window reads the newest when it gets to it.
void progress(std::uint64_t done, std::uint64_t total) {
    std::lock_guard<std::mutex> lock(latestMutex);
    latest = {done, total};
    if (!progressQueued) progressQueued = PostMessageW(window, progressMessage, 0, 0) != 0;
}

// The newest figures, shown while a run is on.
void showProgress() {
    Figures figures;
    {
        std::lock_guard<std::mutex> lock(latestMutex);
        figures = latest;
        progressQueued = false;
    }
    if (!running) return;
    const std::wstring line =
        progressText.update(ProgressText::Clock::now(), figures.done, figures.total);
    SendMessageW(progressBar, PBM_SETPOS, barPosition(figures.done, figures.total, barRange), 0);
    SetWindowTextW(progressLine, line.c_str());
    ShowWindow(progressBar, SW_SHOWNA);
    ShowWindow(progressLine, SW_SHOWNA);
    // Drawn and on screen now: the run's last messages may follow at once, and the game's start
    // ends the window before it would next be idle. Wine puts a window's drawing on the screen
    // when its thread waits for messages: a wait that returns at once lets it.
    UpdateWindow(progressBar);
    UpdateWindow(progressLine);
    MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0);
}

// Between runs the bar and its line are hidden and empty.
void resetProgress() {
    ShowWindow(progressBar, SW_HIDE);
    ShowWindow(progressLine, SW_HIDE);
    SendMessageW(progressBar, PBM_SETPOS, 0, 0);
    SetWindowTextW(progressLine, L"");
    progressText.reset();
}
#endif

// A build with release keys checks each release against them; the default build fetches the
// manifest alone and never links that check.
std::shared_ptr<ManifestCheck> releaseCheck() {
#ifdef MIRASK_RELEASE_KEYS
    TrustSettings settings;
    settings.rootKeys = splitReleaseKeys(MIRASK_RELEASE_KEYS);
    settings.product = MIRASK_PRODUCT;
    settings.channel = MIRASK_CHANNEL;
    settings.minEpoch = MIRASK_MIN_EPOCH;
    settings.minVersion = MIRASK_MIN_VERSION;
    settings.deadline = std::chrono::seconds(MIRASK_CHECK_DEADLINE);
#ifdef MIRASK_ROOT_SIGNS_RELEASES
    settings.rootSignsReleases = true;
#endif
    return signedReleaseCheck(settings);
#else
    return nullptr;
#endif
}

void run() {
    Frontend frontend{status, [](Outcome outcome) {
                          PostMessageW(window, finishedMessage, startsGame(outcome) ? 1 : 0, 0);
                      }};
#ifdef MIRASK_FAST_UPDATE
    frontend.progress = progress;
    updateFolder(readBaseUrl(), fastRunOptions(std::chrono::milliseconds(2500), releaseCheck()),
                 frontend);
#else
    updateFolder(readBaseUrl(), std::chrono::milliseconds(2500), frontend, releaseCheck());
#endif
}

void enableButtons() {
    EnableWindow(playButton, TRUE);
    EnableWindow(logButton, TRUE);
    running = false;
#ifdef MIRASK_FAST_UPDATE
    resetProgress();
#endif
}

void startGame() {
    const std::wstring name = withLog.load() ? L"miraskDebug.exe" : L"mirask.exe";
    std::wstring commandLine = L"\"" + folder + name + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // An empty folder means paths relative to the current directory, which the game keeps.
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        DestroyWindow(window);
        return;
    }
    SetWindowTextW(statusText, L"Cannot start mirask.exe");
    enableButtons();
}

void startRun(bool log) {
    if (running) return;
    running = true;
    withLog.store(log);
    EnableWindow(playButton, FALSE);
    EnableWindow(logButton, FALSE);
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        SetWindowTextW(statusText, L"Cannot start the update: try again");
        enableButtons();
    }
}

LRESULT CALLBACK windowProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_COMMAND: {
            WORD id = LOWORD(wParam);
            if (id == 1 || id == 2) startRun(id == 2);
            return 0;
        }
        case statusMessage: {
            auto* text = reinterpret_cast<std::wstring*>(lParam);
            SetWindowTextW(statusText, text->c_str());
            delete text;
            return 0;
        }
#ifdef MIRASK_FAST_UPDATE
        case progressMessage:
            showProgress();
            return 0;
#endif
        case finishedMessage:
            if (wParam) {
                startGame();
            } else {
                enableButtons();
            }
            return 0;
        default:
            return DefWindowProcW(handle, message, wParam, lParam);
    }
}

// The launcher's own folder, read whole however long the path is.
std::wstring moduleFolder() {
    std::wstring path(260, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

HWND control(const wchar_t* className, const wchar_t* text, DWORD style, int x, int y, int width,
             int height, int id, HINSTANCE instance) {
    return CreateWindowExW(0, className, text, style, x, y, width, height, window,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    folder = moduleFolder();
#ifdef MIRASK_FAST_UPDATE
    constexpr int extra = progressHeight;
    const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&classes);
#else
    constexpr int extra = 0;
#endif

    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));         // the program's own icon
    windowClass.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"mirask_launcher";
    RegisterClassW(&windowClass);

    window = CreateWindowExW(
        0, L"mirask_launcher", L"mirask", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
        CW_USEDEFAULT, CW_USEDEFAULT, 480, 200 + extra, nullptr, nullptr, instance, nullptr);
    HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
    statusText =
        control(L"STATIC", L"Play: updates mirask in this folder if needed, then starts it.",
                WS_CHILD | WS_VISIBLE, 16, 16, 440, 60, 0, instance);
    playButton = control(L"BUTTON", L"Play", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 16,
                         100 + extra, 200, 40, 1, instance);
    logButton = control(L"BUTTON", L"Play with performance log", WS_CHILD | WS_VISIBLE, 232,
                        100 + extra, 216, 40, 2, instance);
    for (HWND handle : {statusText, playButton, logButton}) {
        SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
#ifdef MIRASK_FAST_UPDATE
    // Hidden until a run reports its first figures.
    progressBar = control(PROGRESS_CLASSW, L"", WS_CHILD, 16, 84, 440, 16, 3, instance);
    SendMessageW(progressBar, PBM_SETRANGE32, 0, barRange);
    progressLine = control(L"STATIC", L"", WS_CHILD, 16, 104, 440, 16, 4, instance);
    SendMessageW(progressLine, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
#endif
    ShowWindow(window, showCommand);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return 0;
}
