#pragma once
// The few primitives of OpenSSL's libcrypto that the lock needs, behind plain functions: random
// bytes, hex text, SHA-256, the scrypt password hash, a constant-time compare, and sealing a
// short secret with AES-256-GCM. No I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace musicaccess {

// initCrypto sets OpenSSL up (its configuration file included) now, at start, rather than at
// the first login or token check while serving. Safe to call more than once.
void initCrypto();

// randomBytes returns n bytes from the system's random generator. Errors: Other when it has no
// entropy to give (never expected on Linux).
core::Result<std::string> randomBytes(std::size_t n);

// hexEncode writes bytes as lower-case hex; hexDecode reads it back (nothing on odd length or
// a character that is not a hex digit).
std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view hex);

// sha256Hex returns the SHA-256 of text as 64 lower-case hex digits.
std::string sha256Hex(std::string_view text);

// The cost of the password hash. N = 2^15, r = 8 takes 32 MiB and about 0.1 s on a desktop
// core, a second on a small ARM board; tests pass a lower N.
struct ScryptCost {
  std::uint64_t N = std::uint64_t{1} << 15;
  std::uint64_t r = 8;
  std::uint64_t p = 1;
};

// scrypt derives 32 bytes from password and salt. Errors: Other when OpenSSL refuses the
// parameters (N not a power of two, memory beyond its limit).
core::Result<std::string> scrypt(std::string_view password, std::string_view salt,
                                 const ScryptCost& cost);

// sameBytes compares two strings in time that depends only on their lengths.
bool sameBytes(std::string_view a, std::string_view b);

// A secret sealed with AES-256-GCM: a random 12-byte nonce, the cipher text and the 16-byte tag.
struct Sealed {
  std::string nonce;
  std::string text;
  std::string tag;
};
// seal encrypts plain under a 32-byte key; unseal checks the tag and decrypts (nothing when
// the key, nonce or tag do not fit).
core::Result<Sealed> seal(std::string_view key, std::string_view plain);
std::optional<std::string> unseal(std::string_view key, const Sealed& s);

}  // namespace musicaccess
