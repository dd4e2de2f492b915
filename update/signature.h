// The signed texts of a release, pure functions on byte strings: no I/O, no cryptography, safe on
// any thread.
//
// A manifest's signature, stored beside it as signatures/<SHA-256 of the manifest text>:
//
//   mirask-signature 2
//   product <name>
//   channel <name>
//   epoch <n>
//   expires <0 for never, or seconds since 1970 UTC>
//   signed-by <public key: 128 lowercase hexadecimal digits, X then Y> <ECDSA r then s: 128>
//   (one signed-by line per key, each key once)
//
// The trust document at the store's root, trust.txt, signed by a root key built into the
// launcher; it names the keys that sign releases and what a release must meet:
//
//   mirask-trust 1
//   product <name>
//   channel <name>
//   epoch <n>
//   floor <lowest version a release may carry>
//   threshold <how many release keys must sign a manifest>
//   expires <seconds since 1970 UTC>
//   release <public key>           (one line per key, 1 to 16 keys, each once)
//   root-signed-by <public key> <signature>
//
// Lines are split as manifest lines are (LF, one CR before it dropped, empty lines ignored).
// Each number is "0" or 1 to 18 digits without a leading zero, and a name is 1 to 40 of a-z, 0-9,
// '-', '_' and '.': one spelling per value, so the signed bytes rebuilt from the fields are the
// ones the key signed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace update {

inline constexpr std::size_t maxSigners = 16;

struct Signed {
    std::string key;        // 128 lowercase hexadecimal digits
    std::string signature;  // 128 lowercase hexadecimal digits

    friend bool operator==(const Signed&, const Signed&) = default;
};

struct Signature {
    std::string product;
    std::string channel;
    std::uint64_t epoch = 0;
    std::uint64_t expires = 0;  // 0: never
    std::vector<Signed> signers;

    friend bool operator==(const Signature&, const Signature&) = default;
};

struct Trust {
    std::string product;
    std::string channel;
    std::uint64_t epoch = 0;
    std::uint64_t floor = 0;
    std::uint64_t threshold = 1;  // 1 to the number of release keys
    std::uint64_t expires = 0;    // never 0: a trust document always expires
    std::vector<std::string> releaseKeys;
    std::vector<Signed> rootSigners;

    friend bool operator==(const Trust&, const Trust&) = default;
};

// Read a text of the form above. False, with the result emptied, on any other line, a line out of
// order, missing or repeated, a key named twice, or a threshold above the number of keys.
bool parseSignature(const std::string& text, Signature& signature);
bool parseTrust(const std::string& text, Trust& trust);

// The text forms, every line ending in LF.
std::string writeSignature(const Signature& signature);
std::string writeTrust(const Trust& trust);

// The bytes whose SHA-256 each key signs. A manifest's: "mirask-signature 2\nproduct P\nchannel
// C\nepoch E\nmanifest <manifestSha256>\nexpires T\n", binding the manifest's exact bytes to the
// product, channel, epoch and expiry. A trust document's: its text without the root-signed-by
// lines.
std::string signedText(const Signature& signature, const std::string& manifestSha256);
std::string signedText(const Trust& trust);

// Reads a number as above; false for any other text.
bool parseCount(std::string_view text, std::uint64_t& value);

// True for a product or channel name as above.
bool isName(std::string_view text);

// True for `digits` lowercase hexadecimal digits exactly.
bool isLowerHex(std::string_view text, std::size_t digits);

// The bytes that lowercase hexadecimal `hex` spells (two digits a byte); empty when it is not
// lowercase hexadecimal of an even length.
std::string bytesFromHex(std::string_view hex);

// Lowercase hexadecimal digits of `bytes`.
std::string hexFromBytes(std::string_view bytes);

// A time in seconds since 1970 as people read it: "2026-12-14 21:46:05 UTC".
std::string utcText(std::uint64_t seconds);

}  // namespace update
