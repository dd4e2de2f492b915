/*
 * Checks the text forms of signatures and trust documents, plus the hex helpers, against exact
 * expected values. Small builders assemble the texts from a few shared keys; the tests parse them,
 * compare the resulting structs, write them back and parse or compare again. Refused texts must
 * also leave the output struct at its defaults. Separate checks pin the bytes that get signed,
 * because a change there would make existing signatures stop matching. The tests share only
 * constants, so they can run in any order.
 */
#include "update/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update {
namespace {

// Both keys and the signature are 128 lower-case hex digits; a key of 127 is refused below. The
// same signature is paired with either key, so these tests exercise the form of the text, not the
// cryptography.
const std::string keyA = std::string(64, 'a') + std::string(64, '1');
const std::string keyB = std::string(128, 'b');
const std::string sig = "0123456789abcdef" + std::string(112, 'f');

// `signers` holds whole lines, each with its own LF, as signedBy returns them; an empty string
// gives a text with no signer.
std::string signatureText(const std::string& epoch, const std::string& expires,
                          const std::string& signers) {
    return "mirask-signature 2\nproduct mirask\nchannel stable\nepoch " + epoch + "\nexpires " +
           expires + "\n" + signers;
}

std::string signedBy(const std::string& key) { return "signed-by " + key + " " + sig + "\n"; }

// `releases` goes before the root signature because the order of lines matters: the same release
// line after it is refused.
std::string trustText(const std::string& threshold, const std::string& releases,
                      const std::string& expires = "1893456000") {
    return "mirask-trust 1\nproduct mirask\nchannel beta\nepoch 2\nfloor 10\nthreshold " +
           threshold + "\nexpires " + expires + "\n" + releases + "root-signed-by " + keyB + " " +
           sig + "\n";
}

TEST(SignatureTest, ReadsSignaturesAndWritesThemBack) {
    struct Case {
        const char* name;
        std::string text;
        Signature expected;
    };
    // An `expires` of 0 is valid here, though a trust document refuses it. The last case also ends
    // without LF, so the final line must be read at the end of the text.
    const std::vector<Case> cases = {
        {"one signer, never expires",
         signatureText("0", "0", signedBy(keyA)),
         {"mirask", "stable", 0, 0, {{keyA, sig}}}},
        {"two signers, largest numbers",
         signatureText("999999999999999999", "999999999999999999", signedBy(keyA) + signedBy(keyB)),
         {"mirask",
          "stable",
          999999999999999999ULL,
          999999999999999999ULL,
          {{keyA, sig}, {keyB, sig}}}},
        {"CR LF and empty lines, as manifests allow",
         "\r\nmirask-signature 2\r\nproduct mirask\r\n\r\nchannel stable\r\nepoch 3\r\nexpires "
         "7\r\nsigned-by " +
             keyA + " " + sig,
         {"mirask", "stable", 3, 7, {{keyA, sig}}}},
    };
    for (const auto& c : cases) {
        Signature parsed;
        ASSERT_TRUE(parseSignature(c.text, parsed)) << c.name;
        EXPECT_EQ(parsed, c.expected) << c.name;
        Signature again;
        ASSERT_TRUE(parseSignature(writeSignature(parsed), again)) << c.name;
        EXPECT_EQ(again, parsed) << c.name;
    }
    // Only a text already in the written form can be compared byte for byte; the CR LF case comes
    // back with different bytes but equal fields.
    EXPECT_EQ(writeSignature(cases[0].expected), cases[0].text);
}

TEST(SignatureTest, ReadsTrustDocumentsAndWritesThemBack) {
    Trust parsed;
    const std::string text = trustText("2", "release " + keyA + "\nrelease " + keyB + "\n");
    ASSERT_TRUE(parseTrust(text, parsed));
    EXPECT_EQ(parsed, (Trust{"mirask", "beta", 2, 10, 2, 1893456000, {keyA, keyB}, {{keyB, sig}}}));
    EXPECT_EQ(writeTrust(parsed), text);
    // The signed part stops just before the first root signature, since a signature cannot cover
    // itself.
    EXPECT_EQ(signedText(parsed), text.substr(0, text.find("root-signed-by")));
}

TEST(SignatureTest, RefusesEveryOtherText) {
    const std::string good = signatureText("0", "5", signedBy(keyA));
    std::string manyKeys;
    // Seventeen different keys, so that the count is what gets refused and not a repeat: the digit
    // at i = 16 wraps to '0' as at i = 0, and the second character tells "0c" from "0b".
    for (int i = 0; i < 17; ++i) {
        std::string key = keyB;
        key[0] = "0123456789abcdef"[i % 16];
        key[1] = i < 16 ? 'b' : 'c';
        manyKeys += signedBy(key);
    }
    // The 19-digit expiry would still fit in 64 bits, so the limit is on digits: eighteen nines
    // pass above. The two-space case drops one signature digit to keep the line's length
    // unchanged, so a length check alone would not catch it.
    const std::vector<std::pair<const char*, std::string>> signatures = {
        {"empty", ""},
        {"version 1", "mirask-signature 1" + good.substr(18)},
        {"an extra line at the end", good + "note x\n"},
        {"no signer", signatureText("0", "5", "")},
        {"the same key twice", signatureText("0", "5", signedBy(keyA) + signedBy(keyA))},
        {"seventeen signers", signatureText("0", "5", manyKeys)},
        {"lines out of order",
         "mirask-signature 2\nchannel stable\nproduct mirask\nepoch 0\nexpires 5\n" +
             signedBy(keyA)},
        {"an upper-case product", "mirask-signature 2\nproduct Mirask" + good.substr(32)},
        {"a product of 41 letters",
         "mirask-signature 2\nproduct " + std::string(41, 'm') + good.substr(32)},
        {"a leading zero in the epoch", signatureText("01", "5", signedBy(keyA))},
        {"an expiry of 19 digits", signatureText("0", "1000000000000000000", signedBy(keyA))},
        {"a key one digit short",
         signatureText("0", "5", "signed-by " + keyA.substr(1) + " " + sig + "\n")},
        {"two spaces before the signature",
         signatureText("0", "5", "signed-by " + keyA + "  " + sig.substr(1) + "\n")},
        {"a space after the signature", good.substr(0, good.size() - 1) + " \n"},
    };
    for (const auto& [name, text] : signatures) {
        // Starts with non-default fields, so the comparison with Signature{} fails if a refusal
        // leaves old values behind.
        Signature parsed{"x", "y", 1, 1, {}};
        EXPECT_FALSE(parseSignature(text, parsed)) << name;
        EXPECT_EQ(parsed, Signature{}) << name;
    }
    const std::string releaseA = "release " + keyA + "\n";
    // The threshold must lie between 1 and the number of release keys: 2 passes with two keys
    // above, but not with one.
    const std::vector<std::pair<const char*, std::string>> trusts = {
        {"a threshold above the keys", trustText("2", releaseA)},
        {"a threshold of 0", trustText("0", releaseA)},
        {"no release key", trustText("1", "")},
        {"a release key twice", trustText("1", releaseA + releaseA)},
        {"no expiry", trustText("1", releaseA, "0")},
        {"no root signature",
         trustText("1", releaseA).substr(0, trustText("1", releaseA).find("root-signed-by"))},
        {"a release key after the root signature", trustText("1", releaseA) + releaseA},
    };
    for (const auto& [name, text] : trusts) {
        Trust parsed;
        parsed.floor = 3;
        EXPECT_FALSE(parseTrust(text, parsed)) << name;
        EXPECT_EQ(parsed, Trust{}) << name;
    }
}

TEST(SignatureTest, SignedBytesBindTheManifestProductChannelEpochAndExpiry) {
    const std::string digest(64, 'c');
    // The manifest digest is passed in separately and appears between epoch and expires, while the
    // signer lines are left out, so adding a signer does not change what the others signed.
    EXPECT_EQ(signedText(Signature{"mirask", "beta", 4, 1893456000, {{keyA, sig}}}, digest),
              "mirask-signature 2\nproduct mirask\nchannel beta\nepoch 4\nmanifest " + digest +
                  "\nexpires 1893456000\n");
}

TEST(SignatureTest, HexDigitsRoundTrip) {
    // The explicit length is needed because the first byte is zero, where a plain C string would
    // end. Bytes from 0x80 up catch sign extension where char is signed.
    const std::string bytes("\x00\x01\x7f\x80\xfe\xff", 6);
    EXPECT_EQ(hexFromBytes(bytes), "00017f80feff");
    EXPECT_EQ(bytesFromHex("00017f80feff"), bytes);
    EXPECT_EQ(bytesFromHex("0"), "");   // odd length
    EXPECT_EQ(bytesFromHex("0A"), "");  // upper case
    EXPECT_EQ(bytesFromHex("zz"), "");
    // The second argument is the exact length required, not a maximum: four valid digits fail
    // against 3.
    EXPECT_TRUE(isLowerHex("00ff", 4));
    EXPECT_FALSE(isLowerHex("00ff", 3));
    EXPECT_FALSE(isLowerHex("00fg", 4));
}

}  // namespace
}  // namespace update
