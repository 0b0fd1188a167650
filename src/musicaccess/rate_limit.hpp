#pragma once
// LoginLimiter: failed logins counted per client address. Five failures within a minute close
// the door for that address until the oldest of them is a minute old.
//
// Thread contract: every method may be called from any thread; one mutex guards the table.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace musicaccess {

class LoginLimiter {
 public:
  static constexpr std::size_t kFailures = 5;
  static constexpr std::int64_t kWindowSeconds = 60;
  // The table is bounded: beyond this many addresses, those with nothing in the window are
  // dropped, and if that frees nothing the oldest entry goes.
  static constexpr std::size_t kMaxAddresses = 10000;

  // waitSeconds returns how long the address must wait before its next try (0: it may try now).
  std::int64_t waitSeconds(std::string_view address, std::int64_t now);
  // failed records a failed login of the address at now.
  void failed(std::string_view address, std::int64_t now);
  // succeeded forgets the failures of the address.
  void succeeded(std::string_view address);
  std::size_t size() const;

 private:
  void prune(std::int64_t now);
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::int64_t>> failures_;
};

// clientAddress returns the address part of "ip:port" or "[ipv6]:port" as the server reports
// the peer ("" stays "").
std::string_view clientAddress(std::string_view remote);
// isLoopbackClient reports whether the peer ("ip:port") is on this machine: 127.0.0.0/8, ::1
// or an IPv4-mapped loopback address.
bool isLoopbackClient(std::string_view remote);
// listensBeyondLoopback reports whether a listen address ("host:port") can be reached from
// other machines: an empty host, 0.0.0.0, [::] or any host that is not a loopback address or
// "localhost".
bool listensBeyondLoopback(std::string_view listenAddress);

}  // namespace musicaccess
