// Signed releases on the publisher's side: the private key file (PEM), signing a manifest text
// into signatures/<sha256 of the text>, and checking a signature the way a launcher built with
// keys does. The commands keygen and sign live here, and the small steps that publish, verify,
// lint, prune and sync call when signing is asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/release_signature.h"
#include "release/arguments.h"
#include "release/signing_key.h"

namespace release {

inline constexpr const char* signaturesFolder = "signatures";

// The PEM text of `key`: a PKCS#8 "PRIVATE KEY", as OpenSSL writes one.
std::string privateKeyPem(const SigningKey& key);

// Reads an unencrypted P-256 private key in PEM form, PKCS#8 ("PRIVATE KEY") or SEC1
// ("EC PRIVATE KEY"), that holds its public key. False with a lowercase reason otherwise.
bool parsePrivateKeyPem(const std::string& text, SigningKey& key, std::string& reason);

// "never", or the UTC time: "2027-01-13 00:21:47 UTC".
std::string expiryText(std::uint64_t expires);

// The --key values: 128 hexadecimal digits each (either letter case), lowered. False with a
// usage text naming the first bad one.
bool parsePublicKeys(const std::vector<std::string>& texts, ReleaseKeys& keys, std::string& usage);

// The signature text of `manifestText` by `key`, expiring at `expires` (0: never). The
// signature is checked against the key before it is given out, so a key file whose two halves
// do not belong together is refused.
bool signManifestText(const std::string& manifestText, const SigningKey& key, std::uint64_t expires,
                      std::string& signatureText, std::string& error);

// The options --sign KEY_FILE and --expires DAYS of publish, and the signing step itself.
class ReleaseSigner {
  public:
    // Takes the key file and the days (empty: never). False with a usage text for days that are
    // not a whole number from 1 to 36500.
    bool configure(const std::string& keyFile, const std::string& days, std::string& usage);
    // The same from publish's options; false with a usage text, also for --expires alone.
    bool configure(const CommandLine& line, std::string& usage);
    bool active() const { return !keyFile.empty(); }
    // Reads the key file; false with one line naming it and what is wrong.
    bool load(std::string& problem);
    // Writes STORE/signatures/<sha256 of manifestText> durably.
    bool sign(const std::filesystem::path& store, const std::string& manifestText,
              std::string& error);
    // "with key K, expires E: signatures/D", after sign().
    std::string summary() const;

  private:
    std::string keyFile;
    std::uint64_t days = 0;
    SigningKey key;
    std::string signedName;
    std::uint64_t expires = 0;
};

// One line "signature: ..." about the signature of `manifestText` that `source` (a store
// folder or a base or manifest URL, as verify takes it) holds; true when it is valid for `keys`
// now.
bool verifyStoreSignature(const std::string& source, const ReleaseKeys& keys, std::ostream& out);

// The options --key and --signature of lint: false with a usage text when only one is given or
// a key is bad.
bool lintSignatureOptions(const CommandLine& line, ReleaseKeys& keys, std::string& usage);

// One line about the signature file named by lint's --signature for `manifestText`; true when
// it is valid for `keys` now.
bool lintSignature(const std::string& manifestText, const CommandLine& line,
                   const ReleaseKeys& keys, std::ostream& out);

// Deletes (or with `dryRun` lists) every signature in STORE/signatures that signs none of the
// texts of `keptManifests`, printing a line for each. False when one could not be deleted (the
// error is on `err`).
bool pruneSignatures(const std::filesystem::path& store,
                     const std::vector<std::filesystem::path>& keptManifests, bool dryRun,
                     std::ostream& out, std::ostream& err);

}  // namespace release
