/*
 * Holds the install folder and widens text byte by byte.
 */
#include "launcher/local_files.h"

std::wstring& folder = *new std::wstring;

std::wstring widen(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without unsigned char, bytes from 0x80 up could sign-extend: 0xE9 must become 0x00E9.
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    }
    return wide;
}
