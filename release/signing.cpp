#include "release/signing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string_view>

#include "launcher/ecdsa.h"
#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/local_files.h"
#include "launcher/sha256.h"
#include "release/console.h"
#include "release/lint.h"
#include "release/signing_key.h"
#include "release/store.h"
#include "release/tool.h"
#include "update/signature.h"
#include "update/text.h"

namespace release {

NewFile writeNewPrivateFile(const std::filesystem::path& path, const std::string& text,
                            std::string& error) {
    if (fileStatus(path).kind != Kind::missing) return NewFile::exists;
    const std::wstring temporary =
        localOf(path) + widen("." + std::to_string(processId()) + ".tmp");
    ExclusiveFile out;
    if (!out.openOwnerOnly(temporary, &error)) return NewFile::failed;
    Placed placed = Placed::failed;
    if (out.write(text.data(), text.size(), &error) && out.close(&error)) {
        placed = placeNew(temporary, localOf(path), &error);
    }
    if (placed == Placed::yes) return NewFile::written;
    out.close();
    deleteFile(temporary);
    return placed == Placed::taken ? NewFile::exists : NewFile::failed;
}

namespace {

namespace fs = std::filesystem;

// -- PEM and DER -------------------------------------------------------------------------------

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

// -- store and messages -----------------------------------------------------------------------

std::string sha256Hex(const std::string& text) {
    Sha256 hash;
    hash.add(text.data(), text.size());
    return hash.hex();
}

std::string keyLine(const std::string& keyHex) { return "key " + keyHex; }

// The store root of a URL as verify takes it: a base URL, or a manifest URL
// (.../manifest.txt or .../releases/N.txt).
std::string storeRootUrl(const std::string& source) {
    if (!source.ends_with(".txt")) return withSlash(source);
    std::string root = source.substr(0, source.rfind('/') + 1);
    if (root.ends_with("/releases/")) root.resize(root.size() - 9);
    return root;
}

const char* const lines = "its lines: mirask-signature 1, key, expires, signature";
const char* const mismatch =
    "a changed manifest or signature, or a signature made with another key than it names";

// What a signature verdict means to the publisher, for `name` (where the signature lies).
std::string verdictText(SignatureVerdict verdict, const update::Signature& signature,
                        const std::string& name, const std::string& manifestName) {
    switch (verdict) {
        case SignatureVerdict::valid:
            return "valid, " + keyLine(signature.key) + ", expires " +
                   expiryText(signature.expires);
        case SignatureVerdict::malformed:
            return name + " is not a signature text (" + lines + ")";
        case SignatureVerdict::unknownKey:
            return name + " is signed with a key not given with --key: " + signature.key;
        case SignatureVerdict::wrong:
            return name + " does not match " + manifestName + " (" + mismatch + ")";
        case SignatureVerdict::expired:
            return name + " expired on " + expiryText(signature.expires) +
                   " (mirask-release sign renews it)";
    }
    return {};
}

bool reportVerdict(const std::string& signatureText, const std::string& manifestText,
                   const ReleaseKeys& keys, const std::string& name,
                   const std::string& manifestName, std::ostream& out) {
    update::Signature signature;
    const SignatureVerdict verdict =
        judgeSignature(signatureText, sha256Hex(manifestText), keys, secondsNow(), &signature);
    out << "signature: " << verdictText(verdict, signature, name, manifestName) << "\n";
    return verdict == SignatureVerdict::valid;
}

// -- commands ---------------------------------------------------------------------------------

const CommandInfo keygenInfo{
    "keygen",
    "KEY_FILE",
    "Makes a new P-256 signing key: the private key goes to KEY_FILE, the public key to\n"
    "standard output.",
    "KEY_FILE is written in PEM form (PKCS#8), readable by its owner only (mode 0600 on Linux),\n"
    "and never replaces an existing file. Standard output gets one line: the public key as 128\n"
    "lowercase hexadecimal digits (the point's X then Y), the value a launcher is built with\n"
    "(MIRASK_RELEASE_KEYS) and that sync, verify and lint take with --key. Keep KEY_FILE\n"
    "offline: whoever holds it can sign releases that every such launcher installs.\n"
    "\n"
    "exit: 0 written, 1 KEY_FILE exists or cannot be written, 2 usage\n",
    {},
    {},
    1,
    1};

const CommandInfo signInfo{
    "sign",
    "STORE_DIR KEY_FILE [--expires DAYS]",
    "Signs the store's current manifest.txt again, for instance to renew its expiry without a\n"
    "new release.",
    "The signature goes to STORE_DIR/signatures/<sha256 of manifest.txt>, replacing an older\n"
    "signature of the same text; upload it before a manifest.txt that needs it. The store is\n"
    "locked against a publish or prune meanwhile.\n"
    "\n"
    "options:\n"
    "  --expires DAYS  launchers refuse the release DAYS days from now (1 to 36500) unless it\n"
    "                  is signed again; without it the signature never expires\n"
    "\n"
    "exit: 0 signed, 1 refused or failed (nothing written), 2 usage\n",
    {},
    {"--expires"},
    2,
    2};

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

std::string expiryText(std::uint64_t expires) {
    if (expires == 0) return "never";
    // Beyond the year 9999 the calendar below would overflow; the number says it all.
    if (expires > 253402300799ULL) return std::to_string(expires) + " seconds after 1970 UTC";
    using namespace std::chrono;
    const sys_seconds time{seconds{static_cast<std::int64_t>(expires)}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    char text[40];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02u %02d:%02d:%02d UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

bool parsePublicKeys(const std::vector<std::string>& texts, ReleaseKeys& keys, std::string& usage) {
    keys.clear();
    for (const auto& text : texts) {
        const std::string lower = update::lowerAscii(text);
        if (!update::isLowerHex(lower, 128)) {
            usage =
                "--key takes a public key of 128 hexadecimal digits (as keygen prints it), not " +
                text;
            return false;
        }
        keys.push_back(lower);
    }
    return true;
}

bool signManifestText(const std::string& manifestText, const SigningKey& key, std::uint64_t expires,
                      std::string& signatureText, std::string& error) {
    const std::string digest =
        update::bytesFromHex(sha256Hex(update::signedText(sha256Hex(manifestText), expires)));
    std::string signature;
    if (!signDigest(key, digest, signature, error)) return false;
    if (!verifyP256(key.publicKey, digest, signature)) {
        error = "the key's public half does not belong to its private half";
        return false;
    }
    signatureText = update::writeSignature(
        {update::hexFromBytes(key.publicKey), expires, update::hexFromBytes(signature)});
    return true;
}

bool ReleaseSigner::configure(const std::string& file, const std::string& daysText,
                              std::string& usage) {
    keyFile = file;
    days = 0;
    std::uint32_t value = 0;
    if (!daysText.empty() && (!parseNumber(daysText, value) || value < 1 || value > 36500)) {
        usage = "--expires takes a whole number of days from 1 to 36500";
        return false;
    }
    days = value;
    return true;
}

bool ReleaseSigner::configure(const CommandLine& line, std::string& usage) {
    const auto sign = line.values.find("--sign");
    const auto expiry = line.values.find("--expires");
    if (sign == line.values.end()) {
        if (expiry == line.values.end()) return true;
        usage = "--expires needs --sign KEY_FILE";
        return false;
    }
    return configure(sign->second, expiry == line.values.end() ? "" : expiry->second, usage);
}

bool ReleaseSigner::load(std::string& problem) {
    std::string text, reason;
    if (!readText(pathFromUtf8(keyFile), 65536, text, reason)) {
        problem = reason;
        return false;
    }
    if (!parsePrivateKeyPem(text, key, reason)) {
        problem = keyFile + " " + reason;
        return false;
    }
    // A trial signature, so that a key that cannot sign is refused before anything is written.
    std::string ignored;
    if (!signManifestText("", key, 0, ignored, reason)) {
        problem = keyFile + ": " + reason;
        return false;
    }
    return true;
}

bool ReleaseSigner::sign(const fs::path& store, const std::string& manifestText,
                         std::string& error) {
    expires = days ? secondsNow() + std::uint64_t{days} * 86400 : 0;
    std::string signature;
    if (!signManifestText(manifestText, key, expires, signature, error)) {
        error = keyFile + ": " + error;
        return false;
    }
    const fs::path folder = store / signaturesFolder;
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) {
        error = "cannot create " + utf8(folder) + ": " + created.message();
        return false;
    }
    signedName = sha256Hex(manifestText);
    return writeText(folder / signedName, folder / (signedName + ".tmp"), signature, error);
}

std::string ReleaseSigner::summary() const {
    return keyLine(update::hexFromBytes(key.publicKey)) + ", expires " + expiryText(expires) +
           ": " + signaturesFolder + "/" + signedName;
}

bool verifyStoreSignature(const std::string& source, const ReleaseKeys& keys, std::ostream& out) {
    std::string label, manifestText, error;
    if (!fetchManifestText(source, label, manifestText, error)) {
        out << "signature: not checked: " << error << "\n";
        return false;
    }
    const std::string name = std::string(signaturesFolder) + "/" + sha256Hex(manifestText);
    std::string text;
    if (isUrl(source)) {
        const std::string url = storeRootUrl(source) + name;
        const bool fetched = httpGet(
            url,
            [&](const char* bytes, std::uint64_t count) {
                text.append(bytes, count);
                return text.size() < update::manifestLimit;
            },
            error);
        if (!fetched) {
            out << "signature: "
                << (error == url + " answered 404" ? "missing: " + name + " is not there" : error)
                << "\n";
            return false;
        }
    } else {
        const fs::path path = pathFromUtf8(source) / pathFromUtf8(name);
        if (fileStatus(path).kind == Kind::missing) {
            out << "signature: missing: " << name << " is not there\n";
            return false;
        }
        if (!readText(path, update::manifestLimit, text, error)) {
            out << "signature: " << error << "\n";
            return false;
        }
    }
    return reportVerdict(text, manifestText, keys, name, label, out);
}

bool lintSignatureOptions(const CommandLine& line, ReleaseKeys& keys, std::string& usage) {
    const auto given = line.all.find("--key");
    const bool hasKeys = given != line.all.end();
    const bool hasSignature = line.values.contains("--signature");
    if (hasKeys != hasSignature) {
        usage = hasKeys ? "--key needs --signature FILE" : "--signature needs --key PUBLIC";
        return false;
    }
    return !hasKeys || parsePublicKeys(given->second, keys, usage);
}

bool lintSignature(const std::string& manifestText, const CommandLine& line,
                   const ReleaseKeys& keys, std::ostream& out) {
    const std::string name = line.values.at("--signature");
    std::string text, error;
    if (!readText(pathFromUtf8(name), update::manifestLimit, text, error)) {
        out << "signature: " << error << "\n";
        return false;
    }
    return reportVerdict(text, manifestText, keys, name, line.operands.at(0), out);
}

bool pruneSignatures(const fs::path& store, const std::vector<fs::path>& keptManifests, bool dryRun,
                     std::ostream& out, std::ostream& err) {
    const fs::path folder = store / signaturesFolder;
    if (fileStatus(folder).kind == Kind::missing) return true;
    std::set<std::string> kept;
    for (const auto& path : keptManifests) {
        std::string text, error;
        if (!readText(path, update::manifestLimit, text, error)) {
            err << "cannot read " << utf8(path) << " to keep its signature: " << error << "\n";
            return false;
        }
        kept.insert(sha256Hex(text));
    }
    std::vector<FolderEntry> entries;
    std::string error;
    if (!listFolder(folder, entries, &error)) {
        err << error << "\n";
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    bool ok = true;
    for (const auto& entry : entries) {
        if (!isContentName(entry.name) || entry.status.kind != Kind::file ||
            kept.contains(entry.name)) {
            continue;
        }
        std::error_code removed;
        if (!dryRun) fs::remove(folder / entry.name, removed);
        if (removed) {
            err << "cannot delete " << signaturesFolder << "/" << entry.name << ": "
                << removed.message() << "\n";
            ok = false;
            continue;
        }
        out << (dryRun ? "would delete " : "deleted ") << signaturesFolder << "/" << entry.name
            << " (the signature of a release not kept)\n";
    }
    return ok;
}

int keygenCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, keygenInfo, line, console); code >= 0) return code;
    const std::string name = line.operands[0];
    const fs::path path = pathFromUtf8(name);
    const std::string exists = name + " exists: keygen never replaces a key file";
    if (fileStatus(path).kind != Kind::missing) {
        console.err << exists << "\n";
        return exitFailed;
    }
    SigningKey key;
    std::string error;
    if (!generateSigningKey(key, error)) {
        console.err << error << "\n";
        return exitFailed;
    }
    switch (writeNewPrivateFile(path, privateKeyPem(key), error)) {
        case NewFile::written:
            break;
        case NewFile::exists:
            console.err << exists << "\n";
            return exitFailed;
        case NewFile::failed:
            console.err << error << "\n";
            return exitFailed;
    }
    console.out << update::hexFromBytes(key.publicKey) << "\n";
    return exitOk;
}

int signCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    if (int code = prepare(arguments, signInfo, line, console); code >= 0) return code;
    const std::string storeText = line.operands[0];
    const fs::path store = pathFromUtf8(storeText);
    ReleaseSigner signer;
    std::string problem;
    const auto expiry = line.values.find("--expires");
    if (!signer.configure(line.operands[1], expiry == line.values.end() ? "" : expiry->second,
                          problem)) {
        return usageError(signInfo, problem, console);
    }
    auto refuse = [&](const std::string& text) {
        console.err << text << "; nothing signed\n";
        return exitFailed;
    };
    if (fileStatus(store).kind != Kind::folder) return refuse(storeText + " is not a folder");
    if (!signer.load(problem)) return refuse(problem);
    StoreLock lock;
    if (!lock.acquire(store, problem)) return refuse(problem);
    const fs::path manifestPath = store / manifestName;
    std::string text;
    if (!readText(manifestPath, update::manifestLimit, text, problem)) return refuse(problem);
    const LintResult lint = lintText(text);
    if (!lint.valid) {
        return refuse(utf8(manifestPath) +
                      " is not a valid manifest (mirask-release lint names the line)");
    }
    if (!signer.sign(store, text, problem)) return refuse(problem);
    console.out << "signed " << manifestName << " (version " << lint.manifest.version << ") with "
                << signer.summary() << "\n";
    return exitOk;
}

}  // namespace release
