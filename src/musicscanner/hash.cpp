/*
 * Fingerprints a file by feeding its opening bytes to OpenSSL's SHA-256 in pieces of at most 64
 * KiB, so memory use stays fixed, and spelling the digest in hexadecimal.
 */
#include "musicscanner/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/fs.hpp"

namespace musicscanner {

core::Result<std::string> quickHash(const std::string& path, std::int64_t size) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::Error::fromErrno("open " + path, errno));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return core::fail(core::Error::other("sha256: digest unavailable"));
  }
  // Capped at both ends: a size of 3 MiB gives 1048576 bytes, sixteen full reads, while zero or a
  // negative size reads nothing and yields the digest of empty input.
  std::int64_t left = std::clamp<std::int64_t>(size, 0, kQuickHashBytes);
  char buf[65536];
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buf, std::size_t(std::min<std::int64_t>(left, sizeof buf)));
    if (n < 0) {
      // A signal cut in before any byte arrived; left is unchanged, so the same read is repeated.
      if (errno == EINTR) continue;
      return core::fail(core::Error::fromErrno("read " + path, errno));
    }
    if (n == 0) break;  // the file is shorter than it was when walked
    EVP_DigestUpdate(ctx.get(), buf, std::size_t(n));
    left -= n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    return core::fail(core::Error::other("sha256: digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x2f becomes "2f".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace musicscanner
