/*
 * Reads a private key file and runs the steps of password-based encryption through CNG. Each call
 * that needs an algorithm opens its own provider, which closes on return, so nothing is shared
 * between calls. A provider that did not open is carried on as status -1, and the one test for a
 * negative status then covers it together with CNG's own errors.
 */
#include "release/keys/key_platform.h"

#include "launcher/file_ops.h"
#include "release/keys/win32/cng.h"
#include "release/store.h"

namespace release {
namespace {

PUCHAR bytesOf(std::string& text) { return reinterpret_cast<PUCHAR>(text.data()); }
// CNG declares its input buffers without const, so the cast is right only for buffers it just
// reads.
PUCHAR bytesOf(const std::string& text) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

}  // namespace

// Windows gives a key file the permissions keygen set at its creation; the reader has nothing
// to check.
bool readKeyFile(const std::string& name, std::size_t limit, std::string& text,
                 std::string& problem) {
    if (readText(pathFromUtf8(name), limit, text, problem)) return true;
    // A failed read may have left part of the key in `text`.
    wipe(text);
    return false;
}

bool pbkdf2(const std::string& passphrase, const std::string& salt, std::uint32_t iterations,
            EncryptedKey::Prf prf, std::size_t length, std::string& key, std::string& error) {
    // BCryptDeriveKeyPBKDF2 takes a hash provider opened for HMAC; without the flag it would be a
    // plain hash.
    CngProvider hmac(
        prf == EncryptedKey::Prf::hmacSha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM,
        BCRYPT_ALG_HANDLE_HMAC_FLAG);
    key.assign(length, '\0');
    const NTSTATUS status =
        hmac.handle ? BCryptDeriveKeyPBKDF2(hmac.handle, bytesOf(passphrase),
                                            static_cast<ULONG>(passphrase.size()), bytesOf(salt),
                                            static_cast<ULONG>(salt.size()), iterations,
                                            bytesOf(key), static_cast<ULONG>(length), 0)
                    : -1;
    if (status < 0) {
        wipe(key);
        error = cngError("cannot derive a key from the passphrase", status);
        return false;
    }
    return true;
}

bool aesCbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& in,
            std::string& out, std::string& error) {
    // The sizes are checked before anything is opened, and `out` is left as it was when they are
    // wrong.
    if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || iv.size() != 16 ||
        in.size() % 16 != 0) {
        error = "cannot run AES-CBC: wrong sizes";
        return false;
    }
    CngProvider aes(BCRYPT_AES_ALGORITHM, 0);
    // The chaining mode is set on the provider before the key is made, because the key takes it
    // over from there. The size is in bytes and counts the wide string's terminator.
    NTSTATUS status =
        aes.handle ? BCryptSetProperty(
                         aes.handle, BCRYPT_CHAINING_MODE,
                         reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                         sizeof(BCRYPT_CHAIN_MODE_CBC), 0)
                   : -1;
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (status >= 0) {
        status = BCryptGenerateSymmetricKey(aes.handle, &handle, nullptr, 0, bytesOf(key),
                                            static_cast<ULONG>(key.size()), 0);
    }
    // CNG moves the IV along as it goes: it gets a copy.
    std::string chain = iv;
    // Without padding the output is exactly as long as the input: 48 bytes give 48, and any other
    // count in `written` is a failure.
    out.assign(in.size(), '\0');
    ULONG written = 0;
    if (status >= 0) {
        const ULONG size = static_cast<ULONG>(in.size());
        // No padding flag: the caller pads and checks the padding itself.
        status = encrypt ? BCryptEncrypt(handle, bytesOf(in), size, nullptr, bytesOf(chain), 16,
                                         bytesOf(out), size, &written, 0)
                         : BCryptDecrypt(handle, bytesOf(in), size, nullptr, bytesOf(chain), 16,
                                         bytesOf(out), size, &written, 0);
    }
    // The key goes before its provider, which closes only when the function returns.
    if (handle) BCryptDestroyKey(handle);
    if (status < 0 || written != in.size()) {
        wipe(out);
        error = cngError("cannot run AES-CBC", status);
        return false;
    }
    return true;
}

bool randomBytes(std::size_t count, std::string& bytes, std::string& error) {
    bytes.assign(count, '\0');
    // The preferred generator is chosen by the flag, which requires a null algorithm handle.
    const NTSTATUS status = BCryptGenRandom(nullptr, bytesOf(bytes), static_cast<ULONG>(count),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        error = cngError("cannot get random bytes", status);
        return false;
    }
    return true;
}

void wipe(std::string& secret) {
    // Zeroed before clear(), while size() still covers the secret. A plain memset could be dropped
    // by the compiler as a write nobody reads.
    SecureZeroMemory(secret.data(), secret.size());
    secret.clear();
}

}  // namespace release
