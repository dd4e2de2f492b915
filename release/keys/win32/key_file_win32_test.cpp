// The private key file keygen writes on Windows: an access list for the current user alone.
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "release/test_support.h"
#include "tests/support.h"

namespace {

using namespace release_test;
using testing_support::TempDir;

// The text form of a SID ("S-1-5-21-..."), for equality and messages.
std::string sidText(PSID sid) {
    LPSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidA(sid, &text)) return "?";
    std::string result = text;
    LocalFree(text);
    return result;
}

std::string currentUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<DWORD> user(size / sizeof(DWORD) + 1);
    const BOOL known = GetTokenInformation(token, TokenUser, user.data(),
                                           static_cast<DWORD>(user.size() * sizeof(DWORD)), &size);
    CloseHandle(token);
    return known ? sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) : "?";
}

TEST(KeyFileWin32Test, KeygenGivesTheKeyFileToTheCurrentUserAlone) {
    TempDir root;
    const auto key = root / "key.pem";
    const Result run = tool({"keygen", arg(key)});
    ASSERT_EQ(run.code, 0) << run.err;

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(key.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const bool hasList = dacl != nullptr;
    std::vector<std::string> allowed;
    int others = 0;  // entries that are not "allow"
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            allowed.push_back(sidText(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart));
        } else {
            ++others;
        }
    }
    const std::string user = currentUser();
    EXPECT_EQ(sidText(owner), user);
    LocalFree(descriptor);  // which `owner` and `dacl` point into
    ASSERT_TRUE(hasList) << "no access list: everyone may open the key";
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!wine) {
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder's permissions are inherited";
        EXPECT_EQ(allowed, std::vector<std::string>{user});
        EXPECT_EQ(others, 0);
        return;
    }
    // Wine keeps no access list: it turns it into the Unix mode and gives back one made from
    // that mode (SYSTEM and the owner, never protected). What it can show is that nobody else,
    // Everyone (S-1-1-0) included, was let in, as Everyone is for a file made without one.
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), user), allowed.end());
    for (const auto& sid : allowed) {
        EXPECT_TRUE(sid == user || sid == "S-1-5-18") << "also allowed: " << sid;
    }
}

}  // namespace
