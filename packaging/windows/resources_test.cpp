// The Windows resources of the built programs, read back through the Windows interface: the
// version information, the application manifest, the icon; and the launcher's window as it
// runs with them (Common Controls 6 loaded, every control as laid out before), and the fast
// build's window with its progress bar and line.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace {

struct Program {
    const wchar_t* path;
    std::wstring name;
    std::wstring description;
};

const Program programs[] = {
    {MIRASK_LAUNCHER_EXE, L"mirask-launcher", L"mirask launcher"},
    {MIRASK_RELEASE_EXE, L"mirask-release", L"mirask release tool"},
};

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The project's version as the four numbers of a version resource.
void versionNumbers(DWORD& high, DWORD& low) {
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(MIRASK_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
    high = MAKELONG(minor, major);
    low = MAKELONG(0, patch);
}

// A program's module loaded for its resources only, freed on every way out.
class Resources {
  public:
    explicit Resources(const wchar_t* path)
        : module_(LoadLibraryExW(path, nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Resources() {
        if (module_) FreeLibrary(module_);
    }
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    bool loaded() const { return module_ != nullptr; }

    // The bytes of resource `id` of `type`; empty when it is missing.
    std::string bytes(const wchar_t* type, WORD id) const {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        if (!found) return {};
        HGLOBAL data = LoadResource(module_, found);
        const auto* start = static_cast<const char*>(LockResource(data));
        return start ? std::string(start, SizeofResource(module_, found)) : std::string();
    }

  private:
    HMODULE module_;
};

TEST(WindowsResourcesTest, VersionInformationCarriesTheProjectsVersion) {
    DWORD high = 0, low = 0;
    versionNumbers(high, low);
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(program.path, &ignored);
        ASSERT_GT(size, 0u) << "no version information, error " << GetLastError();
        std::vector<char> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(program.path, 0, size, block.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, high);
        EXPECT_EQ(fixed->dwFileVersionLS, low);
        EXPECT_EQ(fixed->dwProductVersionMS, high);
        EXPECT_EQ(fixed->dwProductVersionLS, low);
        EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

        // The strings are looked up under the language the block itself names, as Explorer does.
        WORD* translation = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                                   reinterpret_cast<void**>(&translation), &length));
        ASSERT_GE(length, 4u);
        wchar_t language[16];
        std::swprintf(language, 16, L"%04x%04x", translation[0], translation[1]);
        const struct {
            const wchar_t* key;
            std::wstring value;
        } strings[] = {
            {L"ProductName", L"mirask"},
            {L"FileDescription", program.description},
            {L"FileVersion", wide(MIRASK_VERSION)},
            {L"ProductVersion", wide(MIRASK_VERSION)},
            {L"OriginalFilename", program.name + L".exe"},
        };
        for (const auto& entry : strings) {
            const std::wstring key =
                std::wstring(L"\\StringFileInfo\\") + language + L"\\" + entry.key;
            wchar_t* value = nullptr;
            ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value),
                                       &length))
                << "missing " << std::string(key.begin(), key.end());
            EXPECT_EQ(std::wstring(value), entry.value);
        }
    }
}

TEST(WindowsResourcesTest, ManifestAsksForCommonControls6AndLongPaths) {
    // What Windows reads from the manifest: each part, with the markup that makes it count.
    const char* parts[] = {
        R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
        R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",  // 7
        R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",  // 8
        R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",  // 8.1
        R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // 10 and 11
        R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
        R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
        R"(publicKeyToken="6595b64144ccf1df")",
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        Resources resources(program.path);
        ASSERT_TRUE(resources.loaded()) << "error " << GetLastError();
        // Type 24 (RT_MANIFEST), identifier 1: the manifest Windows applies when it starts a
        // program.
        const std::string manifest = resources.bytes(RT_MANIFEST, 1);
        ASSERT_FALSE(manifest.empty()) << "no manifest resource";
        for (const char* part : parts) {
            EXPECT_NE(manifest.find(part), std::string::npos) << "the manifest lacks " << part;
        }
    }
}

#pragma pack(push, 2)
struct IconDirectoryEntry {  // GRPICONDIRENTRY
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST(WindowsResourcesTest, IconGroupHoldsEverySize) {
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        Resources resources(program.path);
        ASSERT_TRUE(resources.loaded()) << "error " << GetLastError();
        const std::string group = resources.bytes(RT_GROUP_ICON, 1);
        ASSERT_GE(group.size(), 6u) << "no group icon 1";
        WORD count = 0;
        std::memcpy(&count, group.data() + 4, 2);
        ASSERT_EQ(group.size(), 6 + count * sizeof(IconDirectoryEntry));
        std::vector<int> sizes;
        for (WORD i = 0; i < count; ++i) {
            IconDirectoryEntry entry;
            std::memcpy(&entry, group.data() + 6 + i * sizeof(entry), sizeof(entry));
            sizes.push_back(entry.width == 0 ? 256 : entry.width);
            EXPECT_EQ(entry.width, entry.height);
            // Each image of the group is there, with the size the group gives it.
            EXPECT_EQ(resources.bytes(RT_ICON, entry.id).size(), entry.bytes) << entry.id;
        }
        EXPECT_EQ(sizes, (std::vector<int>{256, 48, 32, 16}));

        // Windows picks and builds the small icon a caption shows from the group.
        auto* directory = reinterpret_cast<BYTE*>(const_cast<char*>(group.data()));
        const int id = LookupIconIdFromDirectoryEx(directory, TRUE, 16, 16, LR_DEFAULTCOLOR);
        ASSERT_NE(id, 0);
        std::string image = resources.bytes(RT_ICON, static_cast<WORD>(id));
        HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(image.data()),
                                              static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                              16, 16, LR_DEFAULTCOLOR);
        ASSERT_NE(icon, nullptr);
        ICONINFO info = {};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bitmap = {};
        GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
        EXPECT_EQ(bitmap.bmWidth, 16);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
}

// The launcher as a player starts it, closed (or ended) on every way out of the test.
class RunningLauncher {
  public:
    explicit RunningLauncher(const wchar_t* path = MIRASK_LAUNCHER_EXE) {
        std::wstring commandLine = std::wstring(L"\"") + path + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        started_ = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &process_);
    }
    ~RunningLauncher() {
        if (!started_) return;
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) {
            TerminateProcess(process_.hProcess, 1);
        }
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    RunningLauncher(const RunningLauncher&) = delete;
    RunningLauncher& operator=(const RunningLauncher&) = delete;

    // The launcher's main window once it is shown, or null after 30 s.
    HWND window() {
        for (int i = 0; started_ && !window_ && i < 600; ++i) {
            HWND found = FindWindowW(L"mirask_launcher", nullptr);
            DWORD owner = 0;
            if (found) GetWindowThreadProcessId(found, &owner);
            if (owner == process_.dwProcessId && IsWindowVisible(found)) {
                window_ = found;
            } else {
                Sleep(50);
            }
        }
        return window_;
    }

    // The base names of the DLLs loaded into the launcher, in lower case.
    std::vector<std::wstring> modules() const {
        HMODULE handles[512];
        DWORD needed = 0;
        std::vector<std::wstring> names;
        if (!EnumProcessModules(process_.hProcess, handles, sizeof(handles), &needed)) {
            return names;
        }
        for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 512; ++i) {
            wchar_t name[MAX_PATH] = {};
            GetModuleBaseNameW(process_.hProcess, handles[i], name, MAX_PATH);
            std::wstring lower = name;
            for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
            names.push_back(lower);
        }
        return names;
    }

    bool started() const { return started_; }

  private:
    PROCESS_INFORMATION process_ = {};
    BOOL started_ = FALSE;
    HWND window_ = nullptr;
};

std::wstring className(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

std::wstring text(HWND window) {
    wchar_t buffer[512] = {};
    DWORD_PTR ignored;
    SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer), SMTO_BLOCK, 5000,
                        &ignored);
    return buffer;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

struct Control {
    int id;
    const wchar_t* className;
    const wchar_t* text;
    LONG style;
    RECT place;  // x, y, right, bottom in the window's client coordinates
};

// The window's child `control.id` is `control`.
void expectControl(HWND window, const Control& control) {
    SCOPED_TRACE(narrow(control.className) + " " + std::to_string(control.id));
    HWND handle = GetDlgItem(window, control.id);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(className(handle), control.className);
    EXPECT_EQ(text(handle), control.text);
    EXPECT_EQ(GetWindowLongW(handle, GWL_STYLE), control.style);
    EXPECT_EQ(GetWindowLongW(handle, GWL_EXSTYLE), 0);
    RECT place = {};
    GetWindowRect(handle, &place);
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&place), 2);
    EXPECT_EQ(place.left, control.place.left);
    EXPECT_EQ(place.top, control.place.top);
    EXPECT_EQ(place.right, control.place.right);
    EXPECT_EQ(place.bottom, control.place.bottom);
}

// The default window's controls, as the default build lays them out.
const Control statusControl = {0,
                               L"Static",
                               L"Play: updates mirask in this folder if needed, then starts it.",
                               0x50000000,
                               {16, 16, 16 + 440, 16 + 60}};
const Control playControl = {1, L"Button", L"Play", 0x50000001, {16, 100, 16 + 200, 100 + 40}};
const Control logControl = {
    2, L"Button", L"Play with performance log", 0x50000000, {232, 100, 232 + 216, 100 + 40}};

TEST(LauncherWindowResourcesTest, CommonControls6KeepsEveryControlAsLaidOut) {
    RunningLauncher launcher;
    ASSERT_TRUE(launcher.started()) << "error " << GetLastError();
    HWND window = launcher.window();
    ASSERT_NE(window, nullptr) << "the launcher's window did not appear";

    // The manifest's dependency is honoured: the buttons come from Common Controls 6, which
    // the launcher itself never imports.
    const auto modules = launcher.modules();
    ASSERT_FALSE(modules.empty()) << "error " << GetLastError();
    bool commonControls = false;
    for (const auto& name : modules) commonControls = commonControls || name == L"comctl32.dll";
    EXPECT_TRUE(commonControls) << "comctl32.dll is not loaded into the launcher";

    EXPECT_EQ(className(window), L"mirask_launcher");
    EXPECT_EQ(text(window), L"mirask");
    // The system adds WS_CLIPSIBLINGS to every top-level window and WS_EX_WINDOWEDGE to a
    // captioned one; everything else is the launcher's own.
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & ~(WS_VISIBLE | WS_CLIPSIBLINGS), 0x00CA0000);
    EXPECT_EQ(GetWindowLongW(window, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
    RECT outer = {};
    GetWindowRect(window, &outer);
    EXPECT_EQ(outer.right - outer.left, 480);
    EXPECT_EQ(outer.bottom - outer.top, 200);

    for (const Control& control : {statusControl, playControl, logControl}) {
        expectControl(window, control);
    }
    // Nothing else: the progress bar and its line are the fast build's.
    EXPECT_EQ(GetDlgItem(window, 3), nullptr);
    EXPECT_EQ(GetDlgItem(window, 4), nullptr);
}

// The fast build's window is the default one, taller by the bar and its line, which sit
// between the status text and the buttons, hidden until a run reports its first bytes.
TEST(LauncherWindowResourcesTest, FastBuildAddsTheBarAndItsLineAboveTheButtons) {
    constexpr int added = 40;
    RunningLauncher launcher(MIRASK_LAUNCHER_FAST_EXE);
    ASSERT_TRUE(launcher.started()) << "error " << GetLastError();
    HWND window = launcher.window();
    ASSERT_NE(window, nullptr) << "the fast launcher's window did not appear";

    EXPECT_EQ(className(window), L"mirask_launcher");
    EXPECT_EQ(text(window), L"mirask");
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & ~(WS_VISIBLE | WS_CLIPSIBLINGS), 0x00CA0000);
    EXPECT_EQ(GetWindowLongW(window, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
    RECT outer = {};
    GetWindowRect(window, &outer);
    EXPECT_EQ(outer.right - outer.left, 480);
    EXPECT_EQ(outer.bottom - outer.top, 200 + added);

    auto movedDown = [&](Control control) {
        control.place.top += added;
        control.place.bottom += added;
        return control;
    };
    const Control bar = {3, L"msctls_progress32", L"", WS_CHILD, {16, 84, 16 + 440, 84 + 16}};
    const Control line = {4, L"Static", L"", WS_CHILD, {16, 104, 16 + 440, 104 + 16}};
    for (const Control& control :
         {statusControl, bar, line, movedDown(playControl), movedDown(logControl)}) {
        expectControl(window, control);
    }
    // In that order from the top, none over another.
    EXPECT_LE(statusControl.place.bottom, bar.place.top);
    EXPECT_LE(bar.place.bottom, line.place.top);
    EXPECT_LE(line.place.bottom, movedDown(playControl).place.top);
    // The bar counts in thousandths, from nothing.
    HWND progress = GetDlgItem(window, 3);
    EXPECT_EQ(SendMessageW(progress, PBM_GETRANGE, FALSE, 0), 1000);
    EXPECT_EQ(SendMessageW(progress, PBM_GETRANGE, TRUE, 0), 0);
    EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 0);
}

}  // namespace
