/*
 * Keeps a table of routes and picks a handler by path and method. Router::handle cuts each pattern
 * into literal and parameter segments once. Router::serve and Router::traits both cut the request
 * target with rawPath and splitPath and pass it to Router::match, so they agree on the route. The
 * Route pointers that match returns point into routes_ and hold only until another route is added.
 */
#include "musicweb/router.hpp"

#include <array>
#include <stdexcept>

#include "musicweb/respond.hpp"

namespace musicweb {

namespace {

constexpr std::array<std::string_view, 9> knownMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

// The comparison is exact, so a lower-case "get" counts as unknown.
bool isKnownMethod(std::string_view m) {
  for (auto k : knownMethods) {
    if (k == m) return true;
  }
  return false;
}

// splitPath splits "/a/b" into {"a", "b"}; "/" gives one empty segment so that it matches only
// the root pattern.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash is dropped and later empty segments are kept: "/a/" gives {"a", ""} and
  // therefore does not match "/a".
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    // This must come before remove_prefix: npos + 1 wraps to 0, and the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string_view rawPath(std::string_view target) {
  auto end = target.find_first_of("?#");
  std::string_view path = target.substr(0, end);
  if (!path.empty() && path[0] != '/') {
    // Absolute form: scheme://authority/path.
    auto scheme = path.find("://");
    // A target with neither a leading slash nor a scheme, such as "*", is returned unchanged.
    if (scheme == std::string_view::npos) return path;
    auto slash = path.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    path.remove_prefix(slash);
  }
  if (path.empty()) return "/";
  return path;
}

void Router::handle(std::string_view method, std::string_view pattern, Handler h,
                    RouteTraits traits) {
  if (pattern.empty() || pattern[0] != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
  }
  Route* route = nullptr;
  for (auto& r : routes_) {
    // Routes are told apart by pattern text. "/a/{x}" and "/a/{y}" would be two routes of which
    // match picks the earlier, so all methods of one path must use the same parameter names.
    if (r.pattern == pattern) route = &r;
  }
  if (!route) {
    Route r;
    r.pattern = std::string(pattern);
    for (auto seg : splitPath(pattern)) {
      // The size check keeps front() and back() away from the empty segment that "/" yields.
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        r.segments.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
      } else {
        r.segments.push_back({std::string(seg), false});
      }
    }
    routes_.push_back(std::move(r));
    // The pointer is taken after push_back, which may move the whole vector.
    route = &routes_.back();
  }
  for (const auto& m : route->methods) {
    if (m.name == method) {
      throw std::invalid_argument("route added twice: " + std::string(method) + " " +
                                  std::string(pattern));
    }
  }
  route->methods.push_back({std::string(method), std::move(h), traits});
}

const Router::Route* Router::match(const std::vector<std::string_view>& segs) const {
  // Among the patterns that match, a static segment beats a parameter at the first place
  // where they differ, so "/api/scan/status" wins over a hypothetical "/api/scan/{x}".
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segs.size() && match; ++i) {
      const auto& s = r.segments[i];
      match = s.param ? !segs[i].empty() : s.text == segs[i];
    }
    if (!match) continue;
    if (!best) {
      best = &r;
      continue;
    }
    // The first position where the kinds differ decides. For "/b/x", "/b/{c}" beats "/{a}/x"
    // because its first segment is static. If no position differs, the route added earlier stays.
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].param != r.segments[i].param) {
        if (!r.segments[i].param) best = &r;
        break;
      }
    }
  }
  return best;
}

void Router::serve(Request& req, Reply& rep) const {
  if (!isKnownMethod(req.method)) {
    rep.status = 405;
    return;
  }
  auto segs = splitPath(rawPath(req.target));
  const Route* best = match(segs);
  if (!best) {
    notFound(rep);
    return;
  }
  for (const auto& m : best->methods) {
    if (m.name != req.method) continue;
    req.params.clear();
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].param) req.params.emplace_back(best->segments[i].text, segs[i]);
    }
    m.handler(req, rep);
    return;
  }
  // Reached when the path matched but no method did; the handler has not run and req.params is
  // unchanged.
  rep.status = 405;
  for (const auto& m : best->methods) rep.addHeader("Allow", m.name);
}

RouteTraits Router::traits(std::string_view method, std::string_view target) const {
  if (!isKnownMethod(method)) return {};
  // The segment list is a temporary, but r points into routes_ and so outlives it.
  const Route* r = match(splitPath(rawPath(target)));
  if (!r) return {};
  for (const auto& m : r->methods) {
    if (m.name == method) return m.traits;
  }
  return {};
}

}  // namespace musicweb
