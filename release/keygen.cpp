/*
 * Makes a P-256 signing key, stores the private half in a new file and prints the public half.
 * keygenCommand first settles what can be refused early (arguments, a taken name, no passphrase),
 * then generates the key, turns it into plain or encrypted PEM text and hands that to
 * writeNewPrivateFile. The public key is printed once the file is in place, so a failed write
 * leaves no key on standard output.
 */
#include <filesystem>
#include <string>

#include "launcher/file_ops.h"
#include "launcher/local_files.h"
#include "release/arguments.h"
#include "release/console.h"
#include "release/keys/key_file.h"
#include "release/keys/key_pem.h"
#include "release/keys/signing_key.h"
#include "release/tool.h"
#include "update/signature.h"

namespace release {
namespace {

namespace fs = std::filesystem;

// The help text repeats values defined elsewhere: 600000 is newKeyIterations and
// MIRASK_KEY_PASSPHRASE is passphraseVariable, so they have to change together.
const CommandInfo info{
    "keygen",
    "KEY_FILE [--encrypt]",
    "Makes a new P-256 signing key: the private key goes to KEY_FILE, the public key to\n"
    "standard output.",
    "KEY_FILE is written in PEM form (PKCS#8), readable by its owner only (mode 0600 on Linux;\n"
    "on Windows an access list for the current user alone, not inherited from the folder), and\n"
    "never replaces an existing file. Standard output gets one line: the public key as 128\n"
    "lowercase hexadecimal digits (the point's X then Y), the value a launcher is built with\n"
    "(MIRASK_RELEASE_KEYS) and that sync, verify and lint take with --key. Keep KEY_FILE\n"
    "offline: whoever holds it can sign releases that every such launcher installs.\n"
    "\n"
    "Every command that reads a key file takes the passphrase of an encrypted one from\n"
    "MIRASK_KEY_PASSPHRASE, else asks for it when standard input is a terminal. On Linux they\n"
    "refuse a key file that its group or others may read or write (chmod 600 KEY_FILE).\n"
    "\n"
    "options:\n"
    "  --encrypt  encrypt KEY_FILE with a passphrase (MIRASK_KEY_PASSPHRASE, else asked twice\n"
    "             on the terminal): PKCS#8 with PBES2 (PBKDF2-HMAC-SHA256, 600000 iterations,\n"
    "             AES-256-CBC), as OpenSSL reads it\n"
    "\n"
    "exit: 0 written, 1 KEY_FILE exists or cannot be written (or no passphrase), 2 usage\n",
    {"--encrypt"},
    {},
    1,
    1};

// `exists` comes without an error text, so the caller prints its own message; `failed` is the case
// whose reason is in `error`.
enum class NewFile { written, exists, failed };

// Writes `text` as a new file that only its owner may read (mode 0600 on Linux), whole or not
// at all: through a temporary file that is linked to `path` only when `path` does not exist.
// Never replaces a file: `exists` when `path` is taken. The one way a private key reaches the
// disk.
NewFile writeNewPrivateFile(const fs::path& path, const std::string& text, std::string& error) {
    if (fileStatus(path).kind != Kind::missing) return NewFile::exists;
    // In the same folder as `path`, because a hard link cannot cross file systems; the process id
    // keeps two concurrent runs apart.
    const std::wstring temporary =
        localOf(path) + widen("." + std::to_string(processId()) + ".tmp");
    ExclusiveFile out;
    if (!out.openOwnerOnly(temporary, &error)) return NewFile::failed;
    Placed placed = Placed::failed;
    // Closed before it is placed, so that an error reported at close still keeps the file from
    // getting its final name.
    if (out.write(text.data(), text.size(), &error) && out.close(&error)) {
        placed = placeNew(temporary, localOf(path), &error);
    }
    if (placed == Placed::yes) return NewFile::written;
    // After a failed write the file is still open, and Windows may refuse to delete an open file.
    out.close();
    deleteFile(temporary);
    // `taken` means that something appeared at `path` after the check at the top.
    return placed == Placed::taken ? NewFile::exists : NewFile::failed;
}

}  // namespace

int keygenCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    // A code of 0 or more ends the command here; a negative one means go on.
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    const std::string name = line.operands[0];
    const fs::path path = pathFromUtf8(name);
    const std::string exists = name + " exists: keygen never replaces a key file";
    // Checked before a passphrase is asked for or a key made; writeNewPrivateFile still has the
    // last word.
    if (fileStatus(path).kind != Kind::missing) {
        console.err << exists << "\n";
        return exitFailed;
    }
    SigningKey key;
    std::string error;
    Secret passphrase;
    if (line.has("--encrypt") && !newPassphrase(name, passphrase, error)) {
        console.err << error << "\n";
        return exitFailed;
    }
    if (!generateSigningKey(key, error)) {
        console.err << error << "\n";
        return exitFailed;
    }
    std::string text;
    if (!line.has("--encrypt")) {
        text = privateKeyPem(key);
    } else if (!encryptedKeyText(key, passphrase.text, newKeyIterations, text, error)) {
        console.err << error << "\n";
        return exitFailed;
    }
    switch (writeNewPrivateFile(path, text, error)) {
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

}  // namespace release
