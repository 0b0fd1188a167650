/*
 * Wraps the OpenSSL calls for random bytes, SHA-256, scrypt and AES-256-GCM, and converts to and
 * from hex. Raw bytes travel in std::string, and no function keeps state of its own between calls.
 * seal and unseal belong together: unseal needs the same key and the nonce, text and tag that seal
 * returned.
 */
#include "musicaccess/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace musicaccess {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Nothing is copied: the pointer is good only while the viewed text lives.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 12 bytes is GCM's default nonce length, so no call to set it is needed.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

}  // namespace

void initCrypto() { (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

core::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes gives an empty string without asking the generator.
  if (n > 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) {
    return core::fail(core::Error::other("random generator failed"));
  }
  return out;
}

std::string hexEncode(std::string_view in) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  // Unsigned, so the shift gives 0 to 15: 0xAF becomes "af".
  for (unsigned char c : in) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes both cases, and "" gives an empty string rather than nothing. "2f" becomes 2 * 16 + 15 =
// 47.
std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// N=32768, r=8, p=1 needs 128 * 32768 * 8 bytes = 32 MiB, so the ceiling becomes 33 MiB; OpenSSL
// fails when a cost exceeds it.
core::Result<std::string> scrypt(std::string_view password, std::string_view salt,
                                 const ScryptCost& cost) {
  std::string out(32, '\0');
  // OpenSSL's own memory ceiling is 32 MiB; give room for the default cost and a little more.
  const std::uint64_t maxMem = 128 * cost.N * cost.r * cost.p + (std::uint64_t{1} << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), bytes(salt), salt.size(), cost.N, cost.r,
                     cost.p, maxMem, bytes(out), out.size()) != 1) {
    return core::fail(core::Error::other("password hash failed"));
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies; only a differing length
// returns early.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Result<Sealed> seal(std::string_view key, std::string_view plain) {
  if (key.size() != kKeyBytes) return core::fail(core::Error::invalid("seal: key size"));
  // GCM must not reuse a nonce under one key, so each call draws a fresh one.
  auto nonce = randomBytes(kNonceBytes);
  if (!nonce) return core::fail(nonce.error());
  Sealed s{std::move(*nonce), std::string(plain.size(), '\0'), std::string(kTagBytes, '\0')};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  // The tag can be read only after the final step. GCM adds no padding, so the text is as long as
  // the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key),
                                 bytes(s.nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(s.text), &len, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(s.text) + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          s.tag.data()) != 1) {
    return core::fail(core::Error::other("seal failed"));
  }
  return s;
}

std::optional<std::string> unseal(std::string_view key, const Sealed& s) {
  // OpenSSL reads fixed lengths through these pointers, so shorter strings must be stopped here.
  if (key.size() != kKeyBytes || s.nonce.size() != kNonceBytes || s.tag.size() != kTagBytes) {
    return std::nullopt;
  }
  std::string plain(s.text.size(), '\0');
  // The control call wants a writable pointer, and s is const.
  std::string tag = s.tag;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  // The final step checks the tag, which must be set before it. A wrong key or a changed byte
  // fails there, and the decrypted bytes are not returned.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(s.nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(s.text),
                        static_cast<int>(s.text.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace musicaccess
