#include "update/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update {
namespace {

const std::string keyHex = std::string(64, 'a') + std::string(64, '1');
const std::string sigHex = "0123456789abcdef" + std::string(112, 'f');

std::string text(const std::string& expires) {
    return "mirask-signature 1\nkey " + keyHex + "\nexpires " + expires + "\nsignature " + sigHex +
           "\n";
}

TEST(SignatureTest, ReadsTheFourLinesAndWritesThemBack) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t expires;
    };
    const std::vector<Case> cases = {
        {"never expires", text("0"), 0},
        {"an expiry", text("1893456000"), 1893456000},
        {"largest expiry", text("999999999999999999"), 999999999999999999ULL},
        {"CR LF and empty lines, as manifests allow",
         "\r\nmirask-signature 1\r\n\r\nkey " + keyHex + "\r\nexpires 7\r\nsignature " + sigHex, 7},
    };
    for (const auto& c : cases) {
        Signature parsed;
        ASSERT_TRUE(parseSignature(c.text, parsed)) << c.name;
        EXPECT_EQ(parsed, (Signature{keyHex, c.expires, sigHex})) << c.name;
        Signature again;
        ASSERT_TRUE(parseSignature(writeSignature(parsed), again)) << c.name;
        EXPECT_EQ(again, parsed) << c.name;
    }
    EXPECT_EQ(writeSignature({keyHex, 12, sigHex}), text("12"));
}

TEST(SignatureTest, RefusesEveryOtherText) {
    const std::string good = text("5");
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"an extra line at the end", good + "note x\n"},
        {"the same line twice", good + "signature " + sigHex + "\n"},
        {"an extra line in the middle",
         "mirask-signature 1\nkey " + keyHex + "\ncomment\nexpires 5\nsignature " + sigHex},
        {"no signature line", "mirask-signature 1\nkey " + keyHex + "\nexpires 5\n"},
        {"another format version", "mirask-signature 2" + good.substr(18)},
        {"lines out of order",
         "mirask-signature 1\nexpires 5\nkey " + keyHex + "\nsignature " + sigHex},
        {"upper-case digits in the key", text("5").replace(23, 1, "A")},
        {"a key one digit short",
         "mirask-signature 1\nkey " + keyHex.substr(1) + "\nexpires 5\nsignature " + sigHex},
        {"a signature one digit long", good.substr(0, good.size() - 1) + "0\n"},
        {"a space after the signature", good.substr(0, good.size() - 1) + " \n"},
        {"a leading zero in the expiry", text("05")},
        {"a negative expiry", text("-5")},
        {"an expiry of 19 digits", text("1000000000000000000")},
        {"no expiry number", text("")},
        {"a tab instead of a space", "mirask-signature 1\nkey\t" + keyHex + good.substr(151)},
    };
    for (const auto& c : cases) {
        Signature parsed{"x", 1, "y"};
        EXPECT_FALSE(parseSignature(c.text, parsed)) << c.name;
        EXPECT_EQ(parsed, Signature{}) << c.name;
    }
}

TEST(SignatureTest, SignedBytesNameTheManifestAndTheExpiry) {
    const std::string digest(64, 'c');
    EXPECT_EQ(signedText(digest, 0), "mirask-signature 1\nmanifest " + digest + "\nexpires 0\n");
    EXPECT_EQ(signedText(digest, 1893456000),
              "mirask-signature 1\nmanifest " + digest + "\nexpires 1893456000\n");
}

TEST(SignatureTest, HexDigitsRoundTrip) {
    const std::string bytes("\x00\x01\x7f\x80\xfe\xff", 6);
    EXPECT_EQ(hexFromBytes(bytes), "00017f80feff");
    EXPECT_EQ(bytesFromHex("00017f80feff"), bytes);
    EXPECT_EQ(bytesFromHex("0"), "");   // odd length
    EXPECT_EQ(bytesFromHex("0A"), "");  // upper case
    EXPECT_EQ(bytesFromHex("zz"), "");
    EXPECT_TRUE(isLowerHex("00ff", 4));
    EXPECT_FALSE(isLowerHex("00ff", 3));
    EXPECT_FALSE(isLowerHex("00fg", 4));
}

}  // namespace
}  // namespace update
