// The key files' owner-only open, apart from the tool's other file calls: the update engine
// (and so the fast launcher) links those, and none of the access-control calls this makes.
#include <windows.h>

#include <vector>

#include "launcher/file_ops.h"
#include "launcher/win32/long_path.h"
#include "launcher/win32/native.h"

// A private key must not take the folder's permissions: the file is made with a protected
// access list (nothing inherited) that admits the current user alone, who also owns it.
bool ExclusiveFile::openOwnerOnly(const std::wstring& name, std::string* reason) {
    path = name;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return failed(reason, "cannot create", path, GetLastError());
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // DWORDs: the token's user and the list need their alignment.
    std::vector<DWORD> user(size / sizeof(DWORD) + 1);
    const BOOL known = GetTokenInformation(token, TokenUser, user.data(),
                                           static_cast<DWORD>(user.size() * sizeof(DWORD)), &size);
    DWORD code = GetLastError();
    CloseHandle(token);
    if (!known) return failed(reason, "cannot create", path, code);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    std::vector<DWORD> list(aclSize / sizeof(DWORD) + 1);
    PACL acl = reinterpret_cast<PACL>(list.data());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return failed(reason, "cannot create", path, GetLastError());
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
    HANDLE file = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed(reason, "cannot create", path, GetLastError());
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}
