/*
 * Judges whether a socket address lies on the public internet and renders it as text for messages.
 * Both socket-address functions first copy the raw bytes out through one helper, so a null, too
 * short or foreign address ends up as family 0, which is refused and printed as unknown. IPv6
 * forms that carry an IPv4 address are handed to the IPv4 table, which keeps one list of refused
 * ranges for both families.
 */
#include "musicmetadata/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace musicmetadata {

namespace {

// A prefix of `bits` bits of `net`.
struct Range4 {
  // Host byte order with all bits past the prefix zero; a stray low bit would keep the entry from
  // ever matching.
  std::uint32_t net;
  // Must stay within 1 to 32, since a length of 0 would shift a 32-bit value by 32, which is
  // undefined.
  int bits;
};

constexpr Range4 kNotPublic4[] = {
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // carrier-grade NAT
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // protocol assignments
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved and broadcast
};

}  // namespace

bool publicIPv4(std::span<const std::uint8_t, 4> a) {
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                          (std::uint32_t{a[2]} << 8) | std::uint32_t{a[3]};
  return std::none_of(std::begin(kNotPublic4), std::end(kNotPublic4), [v](const Range4& r) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.bits);
    return (v & mask) == r.net;
  });
}

bool publicIPv6(std::span<const std::uint8_t, 16> a) {
  auto zeros = [&](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + from, a.begin() + to, [](std::uint8_t b) { return b == 0; });
  };
  auto tail4 = [&] { return publicIPv4(a.subspan<12, 4>()); };

  if (zeros(0, 10) && a[10] == 0xFF && a[11] == 0xFF) return tail4();  // IPv4-mapped
  if (zeros(0, 12)) return false;  // unspecified, loopback, IPv4-compatible
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && zeros(4, 12)) {
    return tail4();  // NAT64
  }
  if (a[0] == 0x20 && a[1] == 0x02) return publicIPv4(a.subspan<2, 4>());  // 6to4
  if ((a[0] & 0xFE) == 0xFC) return false;                                 // unique local
  // The /10 prefix ends inside the second byte, so only its top two bits count: fe80 to febf match
  // here, fec0 to feff below.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;                 // link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return false;                 // site-local
  if (a[0] == 0xFF) return false;                                          // multicast
  return true;
}

namespace {

// The address bytes of an IPv4 or IPv6 socket address (4 or 16 of them); family 0 for any other.
struct IPBytes {
  int family = 0;
  std::array<std::uint8_t, 16> b{};
};

IPBytes ipBytes(const sockaddr* sa, socklen_t len) {
  IPBytes out;
  if (sa == nullptr) return out;
  // The length is checked before the copy so that memcpy never reads past what the caller
  // supplied.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(out.b.data(), &in.sin_addr, 4);
    out.family = AF_INET;
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(out.b.data(), &in6.sin6_addr, 16);
    out.family = AF_INET6;
  }
  return out;
}

}  // namespace

bool publicAddress(const sockaddr* sa, socklen_t len) {
  const IPBytes ip = ipBytes(sa, len);
  // Only the first four bytes are filled for IPv4.
  if (ip.family == AF_INET) return publicIPv4(std::span<const std::uint8_t, 16>(ip.b).first<4>());
  if (ip.family == AF_INET6) return publicIPv6(ip.b);
  return false;
}

std::string addressText(const sockaddr* sa, socklen_t len) {
  const IPBytes ip = ipBytes(sa, len);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ip.family != 0 && ::inet_ntop(ip.family, ip.b.data(), buf, sizeof buf)) return buf;
  return "(unknown address)";
}

}  // namespace musicmetadata
