// The signature of a release, stored beside the manifest it signs as
// signatures/<SHA-256 of the manifest text>: its strict text form and the exact bytes that are
// signed. Pure functions on byte strings: no I/O, no cryptography, safe on any thread.
//
//   mirask-signature 1
//   key <128 lowercase hexadecimal digits: the P-256 public key, X then Y>
//   expires <0 for never, or seconds since 1970 UTC>
//   signature <128 lowercase hexadecimal digits: ECDSA r then s>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace update {

struct Signature {
    std::string key;            // 128 lowercase hexadecimal digits
    std::uint64_t expires = 0;  // 0: never
    std::string signature;      // 128 lowercase hexadecimal digits

    friend bool operator==(const Signature&, const Signature&) = default;
};

// Reads a signature text: the four lines above in that order, split as manifest lines are (LF,
// one CR before it dropped, empty lines ignored). False on any other line, a missing or repeated
// line, or a number with a leading zero or more than 18 digits.
bool parseSignature(const std::string& text, Signature& signature);

// The text form of `signature`, every line ending in LF.
std::string writeSignature(const Signature& signature);

// The bytes whose SHA-256 is signed: "mirask-signature 1\nmanifest <manifestSha256>\nexpires
// <expires>\n". Binding the manifest's digest and the expiry together means neither can be
// changed or paired with another without the private key.
std::string signedText(const std::string& manifestSha256, std::uint64_t expires);

// True for `digits` lowercase hexadecimal digits exactly.
bool isLowerHex(std::string_view text, std::size_t digits);

// The bytes that lowercase hexadecimal `hex` spells (two digits a byte); empty when it is not
// lowercase hexadecimal of an even length.
std::string bytesFromHex(std::string_view hex);

// Lowercase hexadecimal digits of `bytes`.
std::string hexFromBytes(std::string_view bytes);

}  // namespace update
