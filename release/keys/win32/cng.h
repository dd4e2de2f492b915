// What mirask-release's calls into CNG share: an algorithm provider open for one call, and the
// one line a failed call gives.
#pragma once

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdio>
#include <string>

namespace release {

class CngProvider {
  public:
    CngProvider(const wchar_t* algorithm, ULONG flags = 0) {
        if (BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags) < 0) handle = nullptr;
    }
    ~CngProvider() {
        if (handle) BCryptCloseAlgorithmProvider(handle, 0);
    }
    CngProvider(const CngProvider&) = delete;
    CngProvider& operator=(const CngProvider&) = delete;

    BCRYPT_ALG_HANDLE handle = nullptr;
};

// "WHAT (CNG status 0x...)".
inline std::string cngError(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lx", static_cast<unsigned long>(status));
    return std::string(what) + " (CNG status " + code + ")";
}

}  // namespace release
