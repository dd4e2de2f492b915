/*
 * Hashes a whole text in one add() and spells a digest as hexadecimal, the high half of each byte
 * first.
 */
#include "launcher/sha256.h"

std::string sha256Of(const std::string& text) {
    Sha256 hash;
    hash.add(text.data(), text.size());
    return hash.hex();
}

std::string hexDigest(const unsigned char (&digest)[32]) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}
