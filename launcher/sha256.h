// SHA-256 over the platform's hash service. Feed the bytes with add(), then call hex() once.
// Owns its platform handles; each is null when the platform refused it, and then hex() gives an
// empty text, which matches no digest.
#pragma once

#include <cstdint>
#include <string>

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* bytes, std::uint64_t count);
    // 64 lowercase hexadecimal digits, or empty when no digest could be computed.
    std::string hex();

  private:
    void* algorithm = nullptr;
    void* hash = nullptr;
};

// The SHA-256 of `text` in 64 lowercase hexadecimal digits (empty as hex() is).
std::string sha256Of(const std::string& text);

// Lowercase hexadecimal digits of a 32-byte digest.
std::string hexDigest(const unsigned char (&digest)[32]);
