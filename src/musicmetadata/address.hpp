#pragma once
// Which network addresses a URL taken from an outside reply may reach. Pure logic, no I/O.
//
// A cover listing names the address of its image, so whoever answers as the Cover Art Archive
// chooses where the server connects next. Such a connection may go only to an address on the
// public internet: never to this machine (loopback), the household's network (private and
// carrier-grade NAT ranges), link-local neighbours, multicast or reserved ranges. The check is
// made on the address actually connected, after name resolution, so a name that resolves to a
// local address is refused just like the address itself.
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>

namespace musicmetadata {

// publicIPv4 tells whether a (network byte order) IPv4 address lies outside the loopback
// (127/8), private (10/8, 172.16/12, 192.168/16), carrier-grade NAT (100.64/10), link-local
// (169.254/16), "this network" (0/8), protocol assignment (192.0.0/24), benchmarking
// (198.18/15), multicast (224/4) and reserved (240/4, broadcast included) ranges.
bool publicIPv4(std::span<const std::uint8_t, 4> a);

// publicIPv6 does the same for IPv6: refused are the unspecified and loopback addresses, the
// unique-local (fc00::/7), link-local (fe80::/10), old site-local (fec0::/10) and multicast
// (ff00::/8) ranges, and the deprecated IPv4-compatible form (::/96); an IPv4-mapped
// (::ffff:0:0/96), NAT64 (64:ff9b::/96) or 6to4 (2002::/16) address is judged by the IPv4
// address inside it.
bool publicIPv6(std::span<const std::uint8_t, 16> a);

// publicAddress judges a socket address of family AF_INET or AF_INET6; any other family (a
// Unix socket, say) is not public.
bool publicAddress(const sockaddr* sa, socklen_t len);

// addressText gives the numeric text of a socket address ("127.0.0.1", "::1"), for messages.
std::string addressText(const sockaddr* sa, socklen_t len);

}  // namespace musicmetadata
