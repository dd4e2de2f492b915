// The launcher's window: a status text and two buttons. A click starts one update run on a
// detached worker thread; the worker reports only through the two posted messages below, and
// the window shows each text, then starts the game or makes the buttons usable again.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/config.h"
#include "launcher/local_files.h"
#include "launcher/update_run.h"
#ifdef MIRASK_FAST_UPDATE
#include "launcher/fast_update.h"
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
    return signedReleaseCheck(settings);
#else
    return nullptr;
#endif
}

void run() {
    const Frontend frontend{status, [](Outcome outcome) {
                                PostMessageW(window, finishedMessage, startsGame(outcome) ? 1 : 0,
                                             0);
                            }};
#ifdef MIRASK_FAST_UPDATE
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
        CW_USEDEFAULT, CW_USEDEFAULT, 480, 200, nullptr, nullptr, instance, nullptr);
    HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
    statusText =
        control(L"STATIC", L"Play: updates mirask in this folder if needed, then starts it.",
                WS_CHILD | WS_VISIBLE, 16, 16, 440, 60, 0, instance);
    playButton = control(L"BUTTON", L"Play", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 16, 100, 200,
                         40, 1, instance);
    logButton = control(L"BUTTON", L"Play with performance log", WS_CHILD | WS_VISIBLE, 232, 100,
                        216, 40, 2, instance);
    for (HWND handle : {statusText, playButton, logButton}) {
        SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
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
