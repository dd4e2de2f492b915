// failed() for the default launcher: it asks no call for a reason (its texts name no system
// error), so it links this in place of failure_words.cpp and carries none of the words. Linked
// as an object of the program itself, it comes before the library's, which is then never used.
#include "launcher/win32/native.h"

bool failed(std::string*, const char*, const std::wstring&, DWORD) { return false; }
