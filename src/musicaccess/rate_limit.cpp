/*
 * Sorts loopback addresses from reachable ones, and keeps a sliding window of failed logins per
 * address. A login attempt first asks waitSeconds, then reports its outcome through failed or
 * succeeded; asking records nothing. Times come from the caller in seconds and should not run
 * backwards, since expiry drops them from the front of each queue.
 */
#include "musicaccess/rate_limit.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace musicaccess {

namespace {

bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

// The result is a view into remote and must not outlive it.
std::string_view clientAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    return end == std::string_view::npos ? remote : remote.substr(1, end - 1);
  }
  auto colon = remote.rfind(':');
  // One colon: "ip:port". More than one without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && remote.find(':') == colon) return remote.substr(0, colon);
  return remote;
}

bool isLoopbackClient(std::string_view remote) { return loopbackHost(clientAddress(remote)); }

bool listensBeyondLoopback(std::string_view listenAddress) {
  std::string_view host = clientAddress(listenAddress);
  if (host.empty() || host == "0.0.0.0" || host == "::") return true;
  return !loopbackHost(host);
}

std::int64_t LoginLimiter::waitSeconds(std::string_view address, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(std::string(address));
  if (it == failures_.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && times.front() + kWindowSeconds <= now) times.pop_front();
  if (times.size() < kFailures) return 0;
  // With failures at 0, 10, 20, 30 and 40 and now = 45, the wait is 0 + 60 - 45 = 15.
  return std::max<std::int64_t>(1, times[times.size() - kFailures] + kWindowSeconds - now);
}

void LoginLimiter::failed(std::string_view address, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(std::string(address));
  if (it == failures_.end()) {
    // Pruning comes before the insertion, so the new, still empty queue cannot be swept away.
    if (failures_.size() >= kMaxAddresses) prune(now);
    it = failures_.emplace(std::string(address), std::deque<std::int64_t>{}).first;
  }
  auto& times = it->second;
  times.push_back(now);
  // Only the last kFailures matter for the wait.
  while (times.size() > kFailures) times.pop_front();
}

void LoginLimiter::succeeded(std::string_view address) {
  std::lock_guard lock(mu_);
  failures_.erase(std::string(address));
}

std::size_t LoginLimiter::size() const {
  std::lock_guard lock(mu_);
  return failures_.size();
}

// Expects mu_ to be held; locking it again here would deadlock.
void LoginLimiter::prune(std::int64_t now) {
  std::erase_if(failures_, [now](const auto& entry) {
    // waitSeconds can leave an empty queue behind; dropping those here keeps back() valid in the
    // search below.
    return entry.second.empty() || entry.second.back() + kWindowSeconds <= now;
  });
  if (failures_.size() < kMaxAddresses) return;
  auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a,
                                                                         const auto& b) {
    return a.second.back() < b.second.back();
  });
  failures_.erase(oldest);
}

}  // namespace musicaccess
