/*
 * Checks verifyP256() against published signatures, and splitReleaseKeys() against lists with and
 * without gaps. The signature test first shows that the genuine inputs pass, then changes one
 * thing at a time and expects a refusal, so each failure can be laid to that change.
 */
#include "launcher/release_signature.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "launcher/ecdsa.h"
#include "launcher/sha256.h"

namespace {

// The constants are written in upper case, while the launcher's own keys and digests use
// lower-case digits.
std::string bytes(const std::string& upperHex) {
    std::string lower = upperHex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return update::bytesFromHex(lower);
}

// Gives the 32 raw bytes that verifyP256() takes, not the hexadecimal text.
std::string sha256(const std::string& text) {
    Sha256 hash;
    hash.add(text.data(), text.size());
    return update::bytesFromHex(hash.hex());
}

// Works on a copy, so the shared constants stay intact. `byte` must lie within the text and `bit`
// runs from 0 to 7.
std::string flipped(std::string text, std::size_t byte, int bit) {
    text[byte] = static_cast<char>(text[byte] ^ (1 << bit));
    return text;
}

// The P-256 key and the SHA-256 signatures of "sample" and "test" that RFC 6979 (A.2.5) lists:
// every platform backend must give the same answers.
const std::string publicKey = bytes(
    "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
// r fills the first 32 bytes and s the last 32; the key holds X and Y in the same way.
const std::string sampleSignature = bytes(
    "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
    "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
const std::string testSignature = bytes(
    "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
    "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083");

TEST(EcdsaTest, AcceptsTheKnownSignaturesAndNothingNearThem) {
    const std::string sample = sha256("sample");
    const std::string test = sha256("test");
    // Stops the test on a wrong size, since the cases below cut and flip at offsets that assume 64
    // bytes.
    ASSERT_EQ(publicKey.size(), 64u);
    EXPECT_TRUE(verifyP256(publicKey, sample, sampleSignature));
    EXPECT_TRUE(verifyP256(publicKey, test, testSignature));

    struct Case {
        const char* name;
        std::string key, digest, signature;
    };
    const std::string swapped = sampleSignature.substr(32) + sampleSignature.substr(0, 32);
    // Byte 3 lies in r, byte 63 is the last of s, and byte 40 of the key lies in Y. The short
    // inputs each lack one byte, to show that lengths are checked.
    const std::vector<Case> cases = {
        {"another message's signature", publicKey, sample, testSignature},
        {"one bit of r", publicKey, sample, flipped(sampleSignature, 3, 0)},
        {"one bit of s", publicKey, sample, flipped(sampleSignature, 63, 7)},
        {"one bit of the digest", publicKey, flipped(sample, 0, 4), sampleSignature},
        {"r and s swapped", publicKey, sample, swapped},
        {"a point off the curve", flipped(publicKey, 40, 1), sample, sampleSignature},
        {"X and Y swapped", publicKey.substr(32) + publicKey.substr(0, 32), sample,
         sampleSignature},
        {"r and s zero", publicKey, sample, std::string(64, '\0')},
        {"a short signature", publicKey, sample, sampleSignature.substr(0, 63)},
        {"a short key", publicKey.substr(1), sample, sampleSignature},
        {"a short digest", publicKey, sample.substr(1), sampleSignature},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verifyP256(c.key, c.digest, c.signature)) << c.name;
    }
}

TEST(ReleaseKeysTest, BuildSettingSplitsAtCommas) {
    EXPECT_TRUE(splitReleaseKeys("").empty());
    EXPECT_EQ(splitReleaseKeys("ab"), (ReleaseKeys{"ab"}));
    EXPECT_EQ(splitReleaseKeys("ab,cd"), (ReleaseKeys{"ab", "cd"}));
    EXPECT_EQ(splitReleaseKeys(",ab,,cd,"), (ReleaseKeys{"ab", "cd"}));
}

}  // namespace
