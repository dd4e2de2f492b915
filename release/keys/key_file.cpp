/*
 * Turns a key file into a signing key, and a signing key into encrypted PEM text. loadSigningKey
 * reads the file, lets parseEncryptedKeyPem decide whether it is encrypted, and either parses it
 * directly or gets a passphrase, derives the AES key with PBKDF2, decrypts, strips the padding and
 * parses the result. encryptedKeyText takes the same steps in the other direction with a new
 * random salt and IV. Passphrases, derived keys and decrypted bytes sit in Secret objects, so an
 * early return wipes them too.
 */
#include "release/keys/key_file.h"

#include "release/console.h"
#include "release/keys/key_pem.h"
#include "release/keys/key_platform.h"

namespace release {

Secret::~Secret() { wipe(text); }

namespace {

// Strips PKCS#7 padding: 1 to 16 bytes, each holding their count.
bool unpad(std::string& plain) {
    if (plain.empty()) return false;
    const std::size_t count = static_cast<unsigned char>(plain.back());
    // A count above 16 or above the text's length is no padding; the last test also keeps the
    // subtraction below from wrapping.
    if (count == 0 || count > 16 || count > plain.size()) return false;
    for (std::size_t i = plain.size() - count; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != count) return false;
    }
    plain.resize(plain.size() - count);
    return true;
}

bool passphraseFor(const std::string& keyFile, Secret& passphrase, std::string& problem) {
    // A variable that is set decides: the terminal is not asked then, even if the passphrase turns
    // out to be wrong.
    if (environmentValue(passphraseVariable, passphrase.text)) return true;
    if (!stdinIsTerminal()) {
        problem = keyFile + " is encrypted: set " + passphraseVariable + " or run on a terminal";
        return false;
    }
    if (readHiddenLine("Passphrase for " + keyFile + ": ", passphrase.text)) return true;
    problem = keyFile + " is encrypted and no passphrase was read from the terminal";
    return false;
}

}  // namespace

bool loadSigningKey(const std::string& keyFile, SigningKey& key, std::string& problem) {
    Secret text;
    if (!readKeyFile(keyFile, keyFileLimit, text.text, problem)) return false;
    EncryptedKey encrypted;
    std::string reason;
    switch (parseEncryptedKeyPem(text.text, encrypted, reason)) {
        // Also the answer for text without any PEM block; parsePrivateKeyPem then supplies the
        // reason.
        case Encryption::none:
            if (parsePrivateKeyPem(text.text, key, reason)) return true;
            problem = keyFile + " " + reason;
            return false;
        case Encryption::refused:
            problem = keyFile + " " + reason;
            return false;
        case Encryption::pbes2:
            break;
    }
    Secret passphrase, derived, plain;
    if (!passphraseFor(keyFile, passphrase, problem)) return false;
    std::string error;
    // A failure of the derivation or the cipher is reported with its own error, not as a wrong
    // passphrase.
    if (!pbkdf2(passphrase.text, encrypted.salt, encrypted.iterations, encrypted.prf,
                encrypted.keyLength, derived.text, error) ||
        !aesCbc(false, derived.text, encrypted.iv, encrypted.data, plain.text, error)) {
        problem = keyFile + ": " + error;
        return false;
    }
    // A wrong passphrase decrypts to noise: its padding is wrong, or, rarely, right by chance
    // around bytes that are no key at all.
    reason.clear();
    // An empty reason means bad padding or bytes without the expected structure, which is taken
    // for a wrong passphrase. A filled one means the structure was read far enough to name the
    // problem, such as another curve.
    if (unpad(plain.text) && parsePrivateKeyInfo(plain.text, key, reason)) return true;
    problem = reason.empty() ? keyFile + ": wrong passphrase" : keyFile + " " + reason;
    return false;
}

bool newPassphrase(const std::string& keyFile, Secret& passphrase, std::string& problem) {
    if (environmentValue(passphraseVariable, passphrase.text)) {
        // Set but empty is refused outright instead of falling back to the prompt.
        if (!passphrase.text.empty()) return true;
        problem =
            std::string(passphraseVariable) + " is empty: an empty passphrase protects nothing";
        return false;
    }
    if (!stdinIsTerminal()) {
        problem = std::string("keygen --encrypt needs a passphrase: set ") + passphraseVariable +
                  " or run on a terminal";
        return false;
    }
    Secret again;
    if (!readHiddenLine("Passphrase for " + keyFile + ": ", passphrase.text) ||
        !readHiddenLine("The same passphrase again: ", again.text)) {
        problem = "no passphrase was read from the terminal";
        return false;
    }
    if (passphrase.text != again.text) {
        problem = "the two passphrases differ";
        return false;
    }
    // Two empty entries match each other, so the comparison above does not catch them.
    if (passphrase.text.empty()) {
        problem = "an empty passphrase protects nothing";
        return false;
    }
    return true;
}

bool encryptedKeyText(const SigningKey& key, const std::string& passphrase,
                      std::uint32_t iterations, std::string& pem, std::string& error) {
    EncryptedKey encrypted;
    encrypted.iterations = iterations;
    encrypted.prf = EncryptedKey::Prf::hmacSha256;
    // 32 bytes make encryptedKeyPem name AES-256-CBC, so the key length and the cipher agree.
    encrypted.keyLength = 32;
    Secret derived, info, plain;
    if (!randomBytes(16, encrypted.salt, error) || !randomBytes(16, encrypted.iv, error) ||
        !pbkdf2(passphrase, encrypted.salt, iterations, encrypted.prf, encrypted.keyLength,
                derived.text, error)) {
        return false;
    }
    info.text = privateKeyInfo(key);
    // Reserved at once, so the padding moves no copy of the key elsewhere in memory.
    const std::size_t count = 16 - info.text.size() % 16;
    plain.text.reserve(info.text.size() + count);
    // The 138 bytes of a P-256 key leave 10 over 16, so six bytes of value 6 bring them to 144. A
    // length divisible by 16 gets 16 more, so there is padding to strip in either case.
    plain.text.append(info.text).append(count, static_cast<char>(count));
    if (!aesCbc(true, derived.text, encrypted.iv, plain.text, encrypted.data, error)) return false;
    pem = encryptedKeyPem(encrypted);
    return true;
}

}  // namespace release
