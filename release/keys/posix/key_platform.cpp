/*
 * Reads a private key file and runs the steps of password-based encryption through OpenSSL. The
 * functions share no state: each sizes a string of the caller's, lets the system or OpenSSL write
 * straight into it, and returns false with a text on failure. The length asked of pbkdf2 decides
 * the cipher, since aesCbc picks AES-128, -192 or -256 by the size of the key it gets. Reading,
 * derivation and encryption wipe what they had written to the output when they fail midway.
 */
#include "release/keys/key_platform.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "launcher/posix/openssl_key.h"
#include "release/store.h"

namespace release {
namespace {

using CipherContext = OpenSsl<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Owns one file descriptor and closes it on every return path. It cannot be copied, as two owners
// would close the same number twice. A negative one, from a failed open, is left alone.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
const unsigned char* bytesOf(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

bool readKeyFile(const std::string& name, std::size_t limit, std::string& text,
                 std::string& problem) {
    text.clear();
    // O_CLOEXEC keeps the open key file from programs started meanwhile, and O_NOCTTY keeps a
    // terminal given as the name from becoming the controlling one.
    Descriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat info;
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        problem = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    const unsigned mode = info.st_mode & 07777;
    // Only regular files are judged by mode, so a pipe passes. Mode 0640 leaves 040 under the mask
    // 066 and "may be read"; 0620 leaves 020, which 044 does not match, so "may be changed".
    if (S_ISREG(info.st_mode) && (mode & 066)) {
        char octal[8];
        std::snprintf(octal, sizeof(octal), "%04o", mode);
        problem = name + ((mode & 044) ? " may be read" : " may be changed") +
                  " by other users (mode " + octal + "): chmod 600 " + name;
        return false;
    }
    // One byte beyond the limit tells a file at the limit from a larger one.
    text.resize(limit + 1);
    std::size_t done = 0;
    for (;;) {
        // There is always room for at least one byte here, because the loop ends once `done`
        // passes the limit, so a result of 0 can only mean the end of the file.
        const ssize_t got = ::read(file.fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            problem = "cannot read " + name + ": " + std::strerror(errno);
            wipe(text);
            return false;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
        if (done > limit) {
            problem = name + " is larger than " + bytesText(limit);
            wipe(text);
            return false;
        }
    }
    text.resize(done);
    return true;
}

bool pbkdf2(const std::string& passphrase, const std::string& salt, std::uint32_t iterations,
            EncryptedKey::Prf prf, std::size_t length, std::string& key, std::string& error) {
    key.assign(length, '\0');
    // The count is checked before the cast, which could otherwise turn it negative.
    if (iterations > INT_MAX ||
        PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), bytesOf(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations),
                          prf == EncryptedKey::Prf::hmacSha1 ? EVP_sha1() : EVP_sha256(),
                          static_cast<int>(length), bytesOf(key)) != 1) {
        wipe(key);
        error = "cannot derive a key from the passphrase with OpenSSL";
        return false;
    }
    return true;
}

bool aesCbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& in,
            std::string& out, std::string& error) {
    // Set first for all the early returns, and cleared only on success.
    error = "cannot run AES-CBC with OpenSSL";
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                               : key.size() == 32 ? EVP_aes_256_cbc()
                                                  : nullptr;
    if (!cipher || iv.size() != 16 || in.size() % 16 != 0) return false;
    CipherContext context(EVP_CIPHER_CTX_new());
    // OpenSSL may write up to one block more than it is given, hence the 16 spare bytes. For 32
    // bytes in, the buffer has 48, `written + last` must come to 32, and the string is cut back to
    // that.
    out.assign(in.size() + 16, '\0');
    int written = 0, last = 0;
    const bool done = context &&
                      EVP_CipherInit_ex(context.get(), cipher, nullptr, bytesOf(key), bytesOf(iv),
                                        encrypt ? 1 : 0) == 1 &&
                      EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                      EVP_CipherUpdate(context.get(), bytesOf(out), &written, bytesOf(in),
                                       static_cast<int>(in.size())) == 1 &&
                      EVP_CipherFinal_ex(context.get(), bytesOf(out) + written, &last) == 1 &&
                      static_cast<std::size_t>(written + last) == in.size();
    if (!done) {
        wipe(out);
        return false;
    }
    out.resize(in.size());
    error.clear();
    return true;
}

bool randomBytes(std::size_t count, std::string& bytes, std::string& error) {
    bytes.assign(count, '\0');
    if (RAND_bytes(bytesOf(bytes), static_cast<int>(count)) != 1) {
        error = "cannot get random bytes from OpenSSL";
        return false;
    }
    return true;
}

void wipe(std::string& secret) {
    // The bytes go before clear(), which sets the size to 0 and would leave nothing to overwrite.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace release
