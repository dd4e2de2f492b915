#include "release/key_pem.h"

#include <cstdint>
#include <string_view>

#include "update/text.h"

namespace release {
namespace {

const char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        for (std::size_t k = 0; k < 4; ++k) {
            text += k <= bytes.size() - i ? base64Digits[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return text;
}

bool unbase64(std::string_view text, std::string& bytes) {
    bytes.clear();
    std::uint32_t group = 0;
    int count = 0, padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const char* at = std::char_traits<char>::find(base64Digits, 64, c);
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
    if (count == 1 || padding > 2) return false;
    if (count == 2) bytes += static_cast<char>(group >> 4);
    if (count == 3) {
        bytes += static_cast<char>(group >> 10);
        bytes += static_cast<char>(group >> 2);
    }
    return true;
}

// The encodings of the two object identifiers a P-256 key carries.
const std::string_view ecPublicKeyOid("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
const std::string_view prime256v1Oid("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);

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
        if (!startsWith(tag) || rest.size() < 2) return false;
        std::size_t length = static_cast<unsigned char>(rest[1]);
        std::size_t header = 2;
        if (length & 0x80) {
            const std::size_t digits = length & 0x7f;
            if (digits == 0 || digits > 2 || rest.size() < 2 + digits) return false;
            length = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                length = length * 256 + static_cast<unsigned char>(rest[2 + i]);
            }
            header += digits;
        }
        if (rest.size() - header < length) return false;
        content = rest.substr(header, length);
        if (whole) *whole = rest.substr(0, header + length);
        rest.remove_prefix(header + length);
        return true;
    }

  private:
    std::string_view rest;
};

std::string der(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        out += '\x81';
        out += static_cast<char>(content.size());
    }
    return out + content;
}

// RFC 5915 ECPrivateKey: version 1, the scalar, optional [0] curve, [1] public key.
bool parseEcPrivateKey(std::string_view bytes, SigningKey& key, std::string& reason) {
    Der outer(bytes);
    std::string_view body, version, secret, curve, publicKey;
    if (!outer.next(0x30, body) || !outer.empty()) return false;
    Der fields(body);
    if (!fields.next(0x02, version) || version != std::string_view("\x01", 1) ||
        !fields.next(0x04, secret) || secret.size() != 32) {
        return false;
    }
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
    if (!point.next(0x03, bits) || bits.size() != 66 || bits[0] != 0 || bits[1] != 4) {
        reason = "holds a public key that is not an uncompressed P-256 point";
        return false;
    }
    key.secret = std::string(secret);
    key.publicKey = std::string(bits.substr(2));
    return true;
}

// RFC 5208 PrivateKeyInfo around an ECPrivateKey.
bool parsePkcs8(std::string_view bytes, SigningKey& key, std::string& reason) {
    Der outer(bytes);
    std::string_view body, version, algorithm, privateKey, ignored, oid, curve;
    if (!outer.next(0x30, body) || !outer.empty()) return false;
    Der fields(body);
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
    return parseEcPrivateKey(privateKey, key, reason);
}

}  // namespace

std::string privateKeyPem(const SigningKey& key) {
    const std::string ecPrivateKey =
        der(0x30, std::string("\x02\x01\x01", 3) + der(0x04, key.secret) +
                      der(0xa1, der(0x03, std::string("\x00\x04", 2) + key.publicKey)));
    const std::string info =
        der(0x30, std::string("\x02\x01\x00", 3) +
                      der(0x30, std::string(ecPublicKeyOid) + std::string(prime256v1Oid)) +
                      der(0x04, ecPrivateKey));
    const std::string text = base64(info);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < text.size(); i += 64) pem += text.substr(i, 64) + "\n";
    return pem + "-----END PRIVATE KEY-----\n";
}

bool parsePrivateKeyPem(const std::string& text, SigningKey& key, std::string& reason) {
    reason = "is not a P-256 private key in PEM form";
    std::string label, body;
    bool inside = false, done = false;
    update::forEachLine(text, [&](std::string_view line) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (!inside) {
            if (line.starts_with("-----BEGIN ") && line.ends_with("-----")) {
                label = std::string(line.substr(11, line.size() - 16));
                // OpenSSL may put the curve's parameters before the key.
                inside = label != "EC PARAMETERS";
            }
            return true;
        }
        if (line == "-----END " + label + "-----") {
            done = true;
            return false;
        }
        if (line.find(':') != std::string_view::npos) label = "ENCRYPTED";  // Proc-Type header
        body += line;
        return true;
    });
    if (label == "ENCRYPTED PRIVATE KEY" || label == "ENCRYPTED") {
        reason = "is encrypted: give an unencrypted key (kept offline instead)";
        return false;
    }
    std::string bytes;
    if (!done || !unbase64(body, bytes)) return false;
    if (label == "PRIVATE KEY") return parsePkcs8(bytes, key, reason);
    if (label == "EC PRIVATE KEY") return parseEcPrivateKey(bytes, key, reason);
    return false;
}

}  // namespace release
