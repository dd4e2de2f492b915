// The private key file's text: PEM around the DER of a P-256 key. Written here rather than by
// the platform's cryptography so that the file is the same on Windows and Linux and OpenSSL's
// own tools read it.
#pragma once

#include <string>

#include "release/signing_key.h"

namespace release {

// The PEM text of `key`: a PKCS#8 "PRIVATE KEY", as OpenSSL writes one.
std::string privateKeyPem(const SigningKey& key);

// Reads an unencrypted P-256 private key in PEM form, PKCS#8 ("PRIVATE KEY") or SEC1
// ("EC PRIVATE KEY"), that holds its public key. False with a lowercase reason otherwise.
bool parsePrivateKeyPem(const std::string& text, SigningKey& key, std::string& reason);

}  // namespace release
