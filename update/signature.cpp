#include "update/signature.h"

#include "update/text.h"

namespace update {
namespace {

// "0", or 1 to 18 digits without a leading zero: one spelling per value, so the signed bytes
// rebuilt from the number are the ones the publisher signed.
bool parseExpiry(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool isLowerHex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text) {
        if (hexValue(c) < 0) return false;
    }
    return true;
}

std::string bytesFromHex(std::string_view hex) {
    if (hex.size() % 2 != 0 || !isLowerHex(hex, hex.size())) return {};
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]));
    }
    return bytes;
}

std::string hexFromBytes(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

bool parseSignature(const std::string& text, Signature& signature) {
    signature = Signature{};
    int next = 0;  // index of the line expected next
    bool valid = true;
    forEachLine(text, [&](std::string_view line) {
        if (line.empty()) return true;
        switch (next++) {
            case 0:
                valid = line == "mirask-signature 1";
                break;
            case 1:
                valid = line.starts_with("key ") && isLowerHex(line.substr(4), 128);
                if (valid) signature.key = line.substr(4);
                break;
            case 2:
                valid =
                    line.starts_with("expires ") && parseExpiry(line.substr(8), signature.expires);
                break;
            case 3:
                valid = line.starts_with("signature ") && isLowerHex(line.substr(10), 128);
                if (valid) signature.signature = line.substr(10);
                break;
            default:
                valid = false;
        }
        return valid;
    });
    if (valid && next == 4) return true;
    signature = Signature{};
    return false;
}

std::string writeSignature(const Signature& signature) {
    return "mirask-signature 1\nkey " + signature.key + "\nexpires " +
           std::to_string(signature.expires) + "\nsignature " + signature.signature + "\n";
}

std::string signedText(const std::string& manifestSha256, std::uint64_t expires) {
    return "mirask-signature 1\nmanifest " + manifestSha256 + "\nexpires " +
           std::to_string(expires) + "\n";
}

}  // namespace update
