/*
 * Converts P-256 private keys, plain or encrypted, between PEM text and their fields, without
 * doing any cryptography itself. Reading goes through layers: readPem finds the block, unbase64
 * decodes its body, and the parse functions walk the DER with nested Der readers, whose views
 * point into the decoded bytes and are copied out at the end. Writing nests calls of der from the
 * inside out and wraps the result with pemText. A parser that returns false without touching
 * `reason` leaves the caller's general message standing, while a specific problem replaces it.
 */
#include "release/keys/key_pem.h"

#include <cstdint>
#include <string_view>

#include "update/text.h"

namespace release {
namespace {

// A character's position is its 6-bit value, which both directions rely on.
const char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        for (std::size_t k = 0; k < 4; ++k) {
            // With one byte left, k = 0 and 1 give digits and the rest is "=="; with two left, k =
            // 0 to 2 give digits and one "=" follows. Missing bytes count as zero bits in the
            // group.
            text += k <= bytes.size() - i ? base64Digits[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return text;
}

// Expects text without line breaks, as readPem joins it: a character outside the alphabet, white
// space included, makes it fail. `bytes` may then hold what was decoded so far.
bool unbase64(std::string_view text, std::string& bytes) {
    bytes.clear();
    std::uint32_t group = 0;
    int count = 0, padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        // The length 64 leaves out the array's closing zero byte, so a zero byte in the text is
        // not taken for a digit.
        const char* at = std::char_traits<char>::find(base64Digits, 64, c);
        // A digit after "=" is refused, so padding can stand at the end only.
        if (!at || padding) return false;
        group = (group << 6) | static_cast<std::uint32_t>(at - base64Digits);
        if (++count == 4) {
            bytes += static_cast<char>(group >> 16);
            bytes += static_cast<char>(group >> 8);
            bytes += static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // One digit left over carries 6 bits, too few for a byte.
    if (count == 1 || padding > 2) return false;
    // Two digits are 12 bits: the upper 8 are the byte, the lower 4 are filler.
    if (count == 2) bytes += static_cast<char>(group >> 4);
    // Three digits are 18 bits: two bytes and 2 bits of filler.
    if (count == 3) {
        bytes += static_cast<char>(group >> 10);
        bytes += static_cast<char>(group >> 2);
    }
    return true;
}

// The encodings of the two object identifiers a P-256 key carries.
const std::string_view ecPublicKeyOid("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
// These constants include tag and length, so they are compared with the `whole` encoding that
// Der::next returns, not with its content.
const std::string_view prime256v1Oid("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);

// Those of PBES2 (RFC 8018) and of the parts of it read here.
const std::string_view pbes2Oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0d", 11);
const std::string_view pbkdf2Oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0c", 11);
const std::string_view hmacSha1Oid("\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x07", 10);
const std::string_view hmacSha256Oid("\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x09", 10);
// AES-128-CBC; AES-192 and AES-256 differ in the last byte only.
const std::string_view aesCbcOidPrefix("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x01", 10);
const char aes128Cbc = 0x02, aes192Cbc = 0x16, aes256Cbc = 0x2a;

// Reads DER elements one after another from a byte string.
class Der {
  public:
    explicit Der(std::string_view bytes) : rest(bytes) {}

    bool empty() const { return rest.empty(); }
    bool startsWith(unsigned char tag) const {
        return !rest.empty() && static_cast<unsigned char>(rest[0]) == tag;
    }
    // The next element, which must have `tag`: its content, or its whole encoding.
    bool next(unsigned char tag, std::string_view& content, std::string_view* whole = nullptr) {
        // A failure returns before `rest` changes, so the reader stays at the element it could not
        // read.
        if (!startsWith(tag) || rest.size() < 2) return false;
        std::size_t length = static_cast<unsigned char>(rest[1]);
        std::size_t header = 2;
        // Long form: the low 7 bits count the length bytes that follow. 30 82 01 0a has two of
        // them, so the length is 1 * 256 + 10 = 266 and the header takes 4 bytes.
        if (length & 0x80) {
            const std::size_t digits = length & 0x7f;
            // A count of 0 is BER's indefinite length, which DER forbids. Two length bytes reach
            // 65535, the most that der can write as well.
            if (digits == 0 || digits > 2 || rest.size() < 2 + digits) return false;
            length = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                length = length * 256 + static_cast<unsigned char>(rest[2 + i]);
            }
            header += digits;
        }
        // The header is known to fit by now, so the subtraction cannot wrap, and a length that
        // runs past the end is refused.
        if (rest.size() - header < length) return false;
        content = rest.substr(header, length);
        if (whole) *whole = rest.substr(0, header + length);
        rest.remove_prefix(header + length);
        return true;
    }

  private:
    // What is still to be read. It owns nothing, so the bytes must outlive the reader and the
    // views it hands out.
    std::string_view rest;
};

// Wraps `content` in a tag and the shortest length form: 100 bytes give 64, 200 give 81 c8, 300
// give 82 01 2c. The content has to stay below 65536 bytes.
std::string der(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else if (content.size() < 0x100) {
        out += '\x81';
        out += static_cast<char>(content.size());
    } else {
        out += '\x82';
        out += static_cast<char>(content.size() >> 8);
        out += static_cast<char>(content.size());
    }
    return out + content;
}

// A DER INTEGER of a value that is not negative: big-endian, shortest, with a zero byte in
// front when the top bit is set.
std::string derInteger(std::uint32_t value) {
    std::string bytes;
    // Runs at least once, so 0 becomes one zero byte. 600000 becomes 09 27 c0.
    do {
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xff));
        value >>= 8;
    } while (value);
    // Without the extra byte 128 would be written as 80, which DER reads as -128; it becomes 00
    // 80.
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return der(0x02, bytes);
}

// The content of a DER INTEGER from 1 to 2^31 - 1, in its shortest form.
bool positiveInteger(std::string_view content, std::uint32_t& value) {
    // Refuses negative numbers and a zero byte in front that is not needed: 00 80 is 128, but 00
    // 7f must be written 7f. Four bytes with the top bit clear cannot overflow `value`.
    if (content.empty() || content.size() > 4 || (static_cast<unsigned char>(content[0]) & 0x80) ||
        (content.size() > 1 && content[0] == 0 &&
         !(static_cast<unsigned char>(content[1]) & 0x80))) {
        return false;
    }
    value = 0;
    for (char c : content) value = value * 256 + static_cast<unsigned char>(c);
    return value > 0;
}

// RFC 5915 ECPrivateKey: version 1, the scalar, optional [0] curve, [1] public key.
bool parseEcPrivateKey(std::string_view bytes, SigningKey& key, std::string& reason) {
    // `key` is assigned after the last check, so a failed parse leaves it as it was.
    Der outer(bytes);
    std::string_view body, version, secret, curve, publicKey;
    if (!outer.next(0x30, body) || !outer.empty()) return false;
    Der fields(body);
    // The version's content is a single byte 1, and a P-256 scalar takes exactly 32 bytes.
    if (!fields.next(0x02, version) || version != std::string_view("\x01", 1) ||
        !fields.next(0x04, secret) || secret.size() != 32) {
        return false;
    }
    // The curve may be left out, since PKCS#8 already names it in the outer structure; when it is
    // given it has to be P-256.
    if (fields.startsWith(0xa0)) {
        std::string_view oid;
        if (!fields.next(0xa0, curve)) return false;
        Der inner(curve);
        std::string_view ignored;
        if (!inner.next(0x06, ignored, &oid) || oid != prime256v1Oid) {
            reason = "is a key on another curve than P-256";
            return false;
        }
    }
    if (!fields.startsWith(0xa1)) {
        reason = "holds no public key (mirask-release keygen writes one that does)";
        return false;
    }
    if (!fields.next(0xa1, publicKey)) return false;
    Der point(publicKey);
    std::string_view bits;
    // 66 bytes are the count of unused bits (0), the marker 4 of an uncompressed point, and X and
    // Y with 32 bytes each.
    if (!point.next(0x03, bits) || bits.size() != 66 || bits[0] != 0 || bits[1] != 4) {
        reason = "holds a public key that is not an uncompressed P-256 point";
        return false;
    }
    key.secret = std::string(secret);
    // Drops the two leading bytes, so 64 bytes of X and Y remain, the form that privateKeyInfo
    // expects.
    key.publicKey = std::string(bits.substr(2));
    return true;
}

// RFC 5208 PrivateKeyInfo around an ECPrivateKey.
bool parsePkcs8(std::string_view bytes, SigningKey& key, std::string& reason) {
    Der outer(bytes);
    std::string_view body, version, algorithm, privateKey, ignored, oid, curve;
    if (!outer.next(0x30, body) || !outer.empty()) return false;
    Der fields(body);
    // The explicit length matters: without it the zero byte would end the literal and leave an
    // empty view.
    if (!fields.next(0x02, version) || version != std::string_view("\x00", 1) ||
        !fields.next(0x30, algorithm)) {
        return false;
    }
    Der identifier(algorithm);
    if (!identifier.next(0x06, ignored, &oid) || oid != ecPublicKeyOid) {
        reason = "is not an elliptic-curve key";
        return false;
    }
    if (!identifier.next(0x06, ignored, &curve) || curve != prime256v1Oid) {
        reason = "is a key on another curve than P-256";
        return false;
    }
    if (!fields.next(0x04, privateKey)) return false;
    // Elements after the private key, such as PKCS#8's optional attributes, are not looked at.
    return parseEcPrivateKey(privateKey, key, reason);
}

// One PEM block: its label, its base64 text, and whether it carries RFC 1421 headers (the
// "Proc-Type: 4,ENCRYPTED" of OpenSSL's older encrypted keys).
struct PemBlock {
    std::string label;
    std::string body;
    bool headers = false;
    // Set when the END line with the same label was seen; a cut-off file leaves it false.
    bool complete = false;
};

// Reads the first block other than EC PARAMETERS and ignores the text around it. Without a block
// the label stays empty, or "EC PARAMETERS", which matches none of the labels the callers accept.
PemBlock readPem(const std::string& text) {
    PemBlock pem;
    bool inside = false;
    update::forEachLine(text, [&](std::string_view line) {
        // Lets files with Windows line ends or trailing blanks through, which the exact comparison
        // with the END line and unbase64 would refuse.
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (!inside) {
            if (line.starts_with("-----BEGIN ") && line.ends_with("-----")) {
                // 16 is the 11 characters of "-----BEGIN " plus the 5 closing dashes. The space
                // before the label keeps the two from overlapping, so the size is at least 16.
                pem.label = std::string(line.substr(11, line.size() - 16));
                // OpenSSL may put the curve's parameters before the key.
                inside = pem.label != "EC PARAMETERS";
            }
            return true;
        }
        if (line == "-----END " + pem.label + "-----") {
            pem.complete = true;
            return false;
        }
        // A colon is no base64 digit, so a line that has one must be a header.
        if (line.find(':') != std::string_view::npos) {
            pem.headers = true;
        } else {
            pem.body += line;
        }
        return true;
    });
    return pem;
}

const char* const encryptedOtherwise =
    "is encrypted in a way mirask-release does not read: it reads PKCS#8 with PBES2, PBKDF2 "
    "(HMAC-SHA256 or HMAC-SHA1) and AES-128, AES-192 or AES-256 in CBC mode, as openssl pkcs8 "
    "-topk8 -v2 aes-256-cbc writes";

// Marks a well-formed part that names something not read here; false, for `return other(...)`.
bool other(bool& unsupported) {
    unsupported = true;
    return false;
}

// PBKDF2-params: salt, iteration count, optional key length, optional PRF (HMAC-SHA1 when none).
// False with `unsupported` set for parameters that are well formed but not read here.
bool parsePbkdf2(std::string_view params, EncryptedKey& encrypted, bool& unsupported) {
    Der outer(params);
    std::string_view body, salt, count, length, prf, ignored, oid;
    if (!outer.next(0x30, body) || !outer.empty()) return false;
    Der fields(body);
    // The salt may also be an AlgorithmIdentifier ("otherSource"), which nobody writes.
    if (fields.startsWith(0x30)) return other(unsupported);
    // The count goes straight into `encrypted`, so after a failure its fields may be partly filled
    // and mean nothing.
    if (!fields.next(0x04, salt) || salt.empty() || !fields.next(0x02, count) ||
        !positiveInteger(count, encrypted.iterations)) {
        return false;
    }
    encrypted.salt = std::string(salt);
    // 0 stands for "not stated"; parseEncryptedPkcs8 then takes the length from the cipher.
    encrypted.keyLength = 0;
    if (fields.startsWith(0x02)) {
        std::uint32_t value = 0;
        if (!fields.next(0x02, length) || !positiveInteger(length, value)) return false;
        encrypted.keyLength = value;
    }
    encrypted.prf = EncryptedKey::Prf::hmacSha1;
    if (fields.startsWith(0x30)) {
        if (!fields.next(0x30, prf)) return false;
        Der identifier(prf);
        if (!identifier.next(0x06, ignored, &oid)) return false;
        if (oid == hmacSha256Oid) {
            encrypted.prf = EncryptedKey::Prf::hmacSha256;
        } else if (oid != hmacSha1Oid) {
            return other(unsupported);
        }
        // The PRF's parameters are NULL or absent.
        if (!identifier.empty() && (!identifier.next(0x05, ignored) || !ignored.empty())) {
            return false;
        }
        if (!identifier.empty()) return false;
    }
    // Anything left after the known fields makes the parameters malformed, not unsupported.
    return fields.empty();
}

// EncryptedPrivateKeyInfo with PBES2-params: PBKDF2 and AES-CBC with its IV.
bool parseEncryptedPkcs8(std::string_view bytes, EncryptedKey& encrypted, bool& unsupported) {
    Der outer(bytes);
    std::string_view body, algorithm, data, ignored, oid, params, kdf, scheme, cipher, iv;
    if (!outer.next(0x30, body) || !outer.empty()) return false;
    Der fields(body);
    if (!fields.next(0x30, algorithm) || !fields.next(0x04, data) || !fields.empty()) return false;
    Der identifier(algorithm);
    if (!identifier.next(0x06, ignored, &oid)) return false;
    // A scheme that is merely not read here is reported apart from damage, so the user learns
    // which ones are.
    if (oid != pbes2Oid) return other(unsupported);
    if (!identifier.next(0x30, params) || !identifier.empty()) return false;
    Der schemes(params);
    if (!schemes.next(0x30, kdf) || !schemes.next(0x30, scheme) || !schemes.empty()) return false;
    Der derivation(kdf);
    std::string_view kdfParams;
    if (!derivation.next(0x06, ignored, &oid)) return false;
    if (oid != pbkdf2Oid) return other(unsupported);
    // The whole encoding is passed on, because parsePbkdf2 opens the SEQUENCE itself.
    if (!derivation.next(0x30, ignored, &kdfParams) || !derivation.empty() ||
        !parsePbkdf2(kdfParams, encrypted, unsupported)) {
        return false;
    }
    Der encryption(scheme);
    if (!encryption.next(0x06, ignored, &cipher)) return false;
    std::size_t keyLength = 0;
    // The prefix includes the OID's length byte, so one more byte must follow, and that byte picks
    // the AES key size.
    if (cipher.size() == aesCbcOidPrefix.size() + 1 && cipher.starts_with(aesCbcOidPrefix)) {
        const char last = cipher.back();
        keyLength = last == aes128Cbc ? 16 : last == aes192Cbc ? 24 : last == aes256Cbc ? 32 : 0;
    }
    if (keyLength == 0) return other(unsupported);
    // A key length stated in the PBKDF2 parameters has to fit the cipher: 16 with AES-256 is
    // refused as malformed.
    if (encrypted.keyLength != 0 && encrypted.keyLength != keyLength) return false;
    encrypted.keyLength = keyLength;
    if (!encryption.next(0x04, iv) || iv.size() != 16 || !encryption.empty()) return false;
    // CBC output is whole 16-byte blocks, and PKCS#7 padding makes it at least one.
    if (data.empty() || data.size() % 16 != 0) return false;
    encrypted.iv = std::string(iv);
    encrypted.data = std::string(data);
    return true;
}

}  // namespace

// Expects a 32-byte secret and a 64-byte public key. The ECPrivateKey then takes 109 bytes and the
// result 138. The curve is named in the outer algorithm and left out of the inner key, which
// parseEcPrivateKey accepts.
std::string privateKeyInfo(const SigningKey& key) {
    const std::string ecPrivateKey =
        der(0x30, std::string("\x02\x01\x01", 3) + der(0x04, key.secret) +
                      der(0xa1, der(0x03, std::string("\x00\x04", 2) + key.publicKey)));
    return der(0x30, std::string("\x02\x01\x00", 3) +
                         der(0x30, std::string(ecPublicKeyOid) + std::string(prime256v1Oid)) +
                         der(0x04, ecPrivateKey));
}

namespace {

std::string pemText(const std::string& label, const std::string& bytes) {
    const std::string text = base64(bytes);
    std::string pem = "-----BEGIN " + label + "-----\n";
    // 138 bytes become 184 characters, on lines of 64, 64 and 56.
    for (std::size_t i = 0; i < text.size(); i += 64) pem += text.substr(i, 64) + "\n";
    return pem + "-----END " + label + "-----\n";
}

}  // namespace

std::string privateKeyPem(const SigningKey& key) {
    return pemText("PRIVATE KEY", privateKeyInfo(key));
}

// Leaves `reason` empty when the bytes lack the expected structure; loadSigningKey relies on that
// to tell a wrong passphrase from an unsuitable key.
bool parsePrivateKeyInfo(std::string_view der, SigningKey& key, std::string& reason) {
    reason.clear();
    return parsePkcs8(der, key, reason);
}

bool parsePrivateKeyPem(const std::string& text, SigningKey& key, std::string& reason) {
    // Stands for every failure below that sets no reason of its own.
    reason = "is not a P-256 private key in PEM form";
    const PemBlock pem = readPem(text);
    if (pem.headers || pem.label == "ENCRYPTED PRIVATE KEY") {
        reason = "is encrypted";
        return false;
    }
    std::string bytes;
    if (!pem.complete || !unbase64(pem.body, bytes)) return false;
    if (pem.label == "PRIVATE KEY") return parsePkcs8(bytes, key, reason);
    if (pem.label == "EC PRIVATE KEY") return parseEcPrivateKey(bytes, key, reason);
    return false;
}

Encryption parseEncryptedKeyPem(const std::string& text, EncryptedKey& encrypted,
                                std::string& reason) {
    const PemBlock pem = readPem(text);
    if (pem.headers) {
        reason = encryptedOtherwise;
        return Encryption::refused;
    }
    // `none` also covers text that is no key at all; it says just that there is nothing to decrypt
    // here.
    if (pem.label != "ENCRYPTED PRIVATE KEY") return Encryption::none;
    std::string bytes;
    bool unsupported = false;
    if (pem.complete && unbase64(pem.body, bytes) &&
        parseEncryptedPkcs8(bytes, encrypted, unsupported)) {
        return Encryption::pbes2;
    }
    reason = unsupported ? encryptedOtherwise : "is not a readable encrypted private key (PKCS#8)";
    return Encryption::refused;
}

// The inverse of parseEncryptedPkcs8. It writes no key length, as the cipher implies it, and names
// no PRF for HMAC-SHA1, which is the default when the field is absent.
std::string encryptedKeyPem(const EncryptedKey& encrypted) {
    std::string kdfParams = der(0x04, encrypted.salt) + derInteger(encrypted.iterations);
    if (encrypted.prf == EncryptedKey::Prf::hmacSha256) {
        kdfParams += der(0x30, std::string(hmacSha256Oid) + std::string("\x05\x00", 2));
    }
    // Lengths other than 16 and 24 fall to AES-256, so `keyLength` must match the key that `data`
    // was encrypted with.
    const char last = encrypted.keyLength == 16   ? aes128Cbc
                      : encrypted.keyLength == 24 ? aes192Cbc
                                                  : aes256Cbc;
    const std::string cipher = std::string(aesCbcOidPrefix) + last;
    const std::string params = der(0x30, der(0x30, std::string(pbkdf2Oid) + der(0x30, kdfParams)) +
                                             der(0x30, cipher + der(0x04, encrypted.iv)));
    return pemText("ENCRYPTED PRIVATE KEY", der(0x30, der(0x30, std::string(pbes2Oid) + params) +
                                                          der(0x04, encrypted.data)));
}

}  // namespace release
