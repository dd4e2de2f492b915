// Signed releases on the publisher's side, as the commands share them: the name and wording of
// a signature in signatures/<sha256 of the manifest text>, signing a manifest text, and the
// --sign/--expires step that publish and sign take. Each command's own signature step lives in
// its file; the key file's text is key_pem.h's.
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

// 64 lowercase hexadecimal digits: the SHA-256 of `text`, which names its signature.
std::string sha256Hex(const std::string& text);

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

// Judges `signatureText` for `manifestText` now, as a launcher built with `keys` would, and
// writes one line "signature: ..." that names the signature by `name` and the manifest by
// `manifestName`. True when it is valid.
bool reportVerdict(const std::string& signatureText, const std::string& manifestText,
                   const ReleaseKeys& keys, const std::string& name,
                   const std::string& manifestName, std::ostream& out);

// The options --sign KEY_FILE and --expires DAYS of publish (sign takes the same two), and the
// signing step itself.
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
    // "key K, expires E: signatures/D", after sign().
    std::string summary() const;

  private:
    std::string keyFile;
    std::uint64_t days = 0;
    SigningKey key;
    std::string signedName;
    std::uint64_t expires = 0;
};

}  // namespace release
