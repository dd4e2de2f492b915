// Signed releases on the publisher's side, as the commands share them: signing a manifest text
// and a trust document, the store's trust.txt, what a signature or trust document means to the
// publisher, and the --sign step that publish and sign take. The key file's text is
// key_pem.h's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/release_signature.h"
#include "launcher/sha256.h"
#include "release/arguments.h"
#include "release/keys/signing_key.h"
#include "update/store_names.h"

namespace release {

using update::store::signaturesFolder;
using update::store::trustName;

// "never", or the UTC time: "2027-01-13 00:21:47 UTC".
std::string expiryText(std::uint64_t expires);

// The values of `option` (--key, --allow): 128 hexadecimal digits each (either letter case),
// lowered. False with a usage text naming the first bad one.
bool parsePublicKeys(const std::vector<std::string>& texts, ReleaseKeys& keys, std::string& usage,
                     const std::string& option = "--key");

// `header` (product, channel, epoch, expiry) signed for `manifestText` by each of `keys`, as
// the text of its signature file. Each signature is checked against its key before it is given
// out, so a key file whose two halves do not belong together is refused.
bool signManifestText(const std::string& manifestText, update::Signature header,
                      const std::vector<SigningKey>& keys, std::string& signatureText,
                      std::string& error);

// `trust` signed by each of `rootKeys`, as the text of trust.txt.
bool signTrust(update::Trust trust, const std::vector<SigningKey>& rootKeys, std::string& text,
               std::string& error);

// STORE_DIR/trust.txt: nullopt when there is none; false with `problem` when it cannot be read
// or is not a trust document.
bool readStoreTrust(const std::filesystem::path& store, std::optional<update::Trust>& trust,
                    std::string& problem);

// Judges a trust document's text (when there is one) and then the signature of
// `manifestText`, as a launcher built with `settings` would now, writing "trust: ..." and
// "signature: ..." lines; `name` is where the signature lies, `manifestName` names the
// manifest. A product or channel left empty takes any. Adds a warning line for a trust document
// that expires within 30 days and a signature within 7. True when both are valid.
bool reportRelease(const TrustSettings& settings, const std::string* trustText,
                   const std::string& signatureText, const std::string& manifestText,
                   const std::string& name, const std::string& manifestName, std::ostream& out);

// The keys a command signs with: --sign KEY_FILE (repeatable) of publish, or sign's operands,
// with --expires DAYS|never (30 days unless given), --product and --channel.
class ReleaseSigner {
  public:
    // False with a usage text for bad days, names, or --expires alone.
    bool configure(const std::vector<std::string>& keyFiles, const CommandLine& line,
                   std::string& usage);
    // publish's options: --sign, repeatable.
    bool configure(const CommandLine& line, std::string& usage);
    bool active() const { return !keyFiles.empty(); }
    // Reads the key files; false with one line naming the file and what is wrong.
    bool load(std::string& problem);
    // Takes the store's trust document into account: its epoch, and its product and channel
    // unless given; each key must be one of its release keys, and there must be as many as its
    // threshold. False with one line when they cannot sign for the store.
    bool prepare(const std::filesystem::path& store, std::string& problem);
    // The header every signature of this signer gets (after prepare).
    const update::Signature& header() const { return fields; }
    const std::vector<SigningKey>& signingKeys() const { return keys; }
    // Public halves of the loaded keys.
    ReleaseKeys publicKeys() const;
    // Product and channel as given, to be kept from an older signature when not.
    bool productGiven() const { return !product.empty(); }
    bool channelGiven() const { return !channel.empty(); }
    void keepProduct(const std::string& oldProduct, const std::string& oldChannel);
    // Writes STORE/signatures/<sha256 of manifestText> durably.
    bool sign(const std::filesystem::path& store, const std::string& manifestText,
              std::string& error);
    // "key K, expires E: signatures/D", after sign().
    std::string summary() const;

  private:
    std::vector<std::string> keyFiles;
    std::optional<std::uint64_t> days = 30;  // nullopt: never
    std::string product, channel;            // as given; empty: not given
    std::vector<SigningKey> keys;
    update::Signature fields;
    std::string signedName;
};

}  // namespace release
