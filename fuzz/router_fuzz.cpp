// Fuzz target for request routing: the router's path matching over the application's route
// table, the id parser that every "{id}" goes through, and the cross-origin check in front.
//
// Input: lines separated by '\n': method, request target, then optional "Sec-Fetch-Site",
// "Origin" and "Host" header values (an empty line means the header is absent).
// Checked every time, against a plain reference written here:
//  - an unknown method gets 405 without "Allow" and runs nothing;
//  - a path that no pattern matches gets 404; one that matches a pattern without the method
//    gets 405 with exactly that pattern's methods in "Allow";
//  - otherwise the handler of the right pattern runs once, its parameters are non-empty, hold
//    no '/', and put back into the pattern give the raw path exactly;
//  - parseID accepts exactly an optional sign and decimal digits in the 64-bit range, and
//    agrees with std::from_chars on the value, for every segment and for the whole target;
//  - GET never meets the cross-origin refusal; a POST marked "cross-site" or "same-site"
//    always does;
//  - the host check lets a Host through only when its host part is a dotted IPv4 literal, a
//    bracketed IPv6 literal (hex digits, ':' and '.', then perhaps a zone) or one of the names
//    given (in any letter case); a name with anything appended never passes.
// fuzz-deps: musicweb core
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "musicweb/app.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/router.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct RouteSpec {
  const char* method;
  const char* pattern;
};

// The application's route table.
constexpr RouteSpec kRoutes[] = {
    {"GET", "/"},
    {"GET", "/stream/{id}"},
    {"GET", "/cover/{id}"},
    {"GET", "/audiobook-cover/{id}"},
    {"GET", "/audiobook-stream/{id}"},
    {"PUT", "/api/audiobook-chapters/{id}/progress"},
    {"POST", "/api/tracks/{id}/favorite"},
    {"PUT", "/api/tracks/{id}/progress"},
    {"POST", "/api/scan"},
    {"GET", "/api/scan/status"},
    {"POST", "/api/ffmpeg/install"},
    {"GET", "/api/ffmpeg/status"},
    {"GET", "/api/musicbrainz/search"},
    {"POST", "/api/musicbrainz/apply"},
    {"GET", "/api/playlists"},
    {"POST", "/api/playlists"},
    {"POST", "/api/playlists/{id}/tracks"},
    {"DELETE", "/api/playlists/{id}/tracks/{track}"},
    {"DELETE", "/api/playlists/{id}"},
    {"GET", "/settings"},
    {"POST", "/settings"},
    {"GET", "/health"},
};

struct Call {
  std::string method;
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> params;
};

struct Fixture {
  musicweb::Router router;
  Call last;
  int calls = 0;

  Fixture() {
    for (const auto& r : kRoutes) {
      router.handle(r.method, r.pattern, [this, r](musicweb::Request& q, musicweb::Reply&) {
        ++calls;
        last = {r.method, r.pattern, q.params};
      });
    }
  }
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool isParam(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

bool matches(std::string_view pattern, std::string_view path) {
  const auto ps = split(pattern.substr(1), '/');
  const auto ss = split(path.substr(1), '/');
  if (ps.size() != ss.size()) return false;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (isParam(ps[i]) ? ss[i].empty() : ps[i] != ss[i]) return false;
  }
  return true;
}

// The pattern with each "{name}" replaced by the value the handler was given.
std::string fill(std::string_view pattern,
                 const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  std::size_t next = 0;
  const auto segs = split(pattern.substr(1), '/');
  for (const auto seg : segs) {
    out += '/';
    if (isParam(seg)) {
      check(next < params.size() && params[next].first == seg.substr(1, seg.size() - 2));
      out += params[next++].second;
    } else {
      out += seg;
    }
  }
  check(next == params.size());
  return out;
}

std::optional<std::int64_t> referenceID(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::string text = (neg ? "-" : "") + std::string(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

void checkID(std::string_view s) { check(musicweb::parseID(s) == referenceID(s)); }

bool knownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT",
                             "OPTIONS", "TRACE"}) {
    if (k == m) return true;
  }
  return false;
}

void fuzzRouting(Fixture& fx, std::string_view method, std::string_view target) {
  musicweb::Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  musicweb::Reply rep;
  const int before = fx.calls;
  fx.router.serve(req, rep);

  if (!knownMethod(method)) {
    check(rep.status == 405 && fx.calls == before);
    for (const auto& h : rep.headers) check(!musicweb::headerNameEquals(h.first, "Allow"));
    return;
  }

  const std::string_view path = musicweb::rawPath(target);
  // A target in origin form keeps its path up to the query or fragment.
  if (!target.empty() && target[0] == '/') {
    check(path == target.substr(0, target.find_first_of("?#")));
  }
  if (path.empty() || path[0] != '/') {
    // Not a path at all ("*", or junk that is neither origin nor absolute form): whatever the
    // router makes of it, it must not crash; the server answers it before routing.
    return;
  }

  // The most specific matching pattern: static segments win at the first difference.
  const char* want = nullptr;
  for (const auto& r : kRoutes) {
    if (!matches(r.pattern, path)) continue;
    if (want == nullptr) {
      want = r.pattern;
      continue;
    }
    const auto a = split(std::string_view(want).substr(1), '/');
    const auto b = split(std::string_view(r.pattern).substr(1), '/');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (isParam(a[i]) != isParam(b[i])) {
        if (!isParam(b[i])) want = r.pattern;
        break;
      }
    }
  }
  if (want == nullptr) {
    check(rep.status == 404 && fx.calls == before);
    return;
  }
  std::vector<std::string> allowed;
  for (const auto& r : kRoutes) {
    if (std::string_view(r.pattern) == want) allowed.emplace_back(r.method);
  }
  bool routed = false;
  for (const auto& m : allowed) routed = routed || m == method;
  if (!routed) {
    check(rep.status == 405 && fx.calls == before);
    std::vector<std::string> allow;
    for (const auto& h : rep.headers) {
      if (musicweb::headerNameEquals(h.first, "Allow")) allow.push_back(h.second);
    }
    check(allow == allowed);
    return;
  }
  check(fx.calls == before + 1);
  check(fx.last.pattern == want && fx.last.method == method);
  for (const auto& [name, value] : fx.last.params) {
    check(!value.empty() && value.find('/') == std::string::npos);
    checkID(value);
  }
  check(fill(want, fx.last.params) == path);
}

void fuzzCrossOrigin(std::string_view method, std::string_view site,
                     std::optional<std::string_view> origin, std::optional<std::string_view> host,
                     bool hasSite) {
  bool reached = false;
  musicweb::Handler h = musicweb::crossOriginProtection(
      [&reached](musicweb::Request&, musicweb::Reply&) { reached = true; });
  musicweb::Request req;
  req.method = std::string(method);
  req.target = "/api/scan";
  if (hasSite) req.headers.emplace_back("Sec-Fetch-Site", std::string(site));
  if (origin) req.headers.emplace_back("Origin", std::string(*origin));
  if (host) req.headers.emplace_back("Host", std::string(*host));
  musicweb::Reply rep;
  h(req, rep);
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") check(reached);
  if (!reached) check(rep.status == 403);
  if (method == "POST" && hasSite && (site == "cross-site" || site == "same-site")) {
    check(!reached);
  }
  if (method == "POST" && !hasSite && !origin) check(reached);
}

bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

void fuzzHost(std::string_view host) {
  static const std::vector<std::string> names{"localhost", "musik.fritz.box"};
  const bool allowed = musicweb::hostAllowed(host, names);
  for (const auto& n : names) {
    check(!musicweb::hostAllowed(n + "." + std::string(host) + "x", names));
  }
  if (!allowed || host.empty()) return;
  if (host.front() == '[') {
    const auto close = host.find(']');
    check(close != std::string_view::npos);
    const auto inside = host.substr(1, close - 1);
    const auto zone = inside.find('%');
    for (char c : inside.substr(0, zone)) {
      check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
            c == ':' || c == '.');
    }
    return;
  }
  const auto part = host.substr(0, host.find(':'));
  bool literal = !part.empty();
  for (char c : part) literal = literal && ((c >= '0' && c <= '9') || c == '.');
  bool named = false;
  for (const auto& n : names) named = named || equalsFolded(part, n);
  check(literal || named);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lines = split(input, '\n');
  const std::string_view method = lines[0];
  const std::string_view target = lines.size() > 1 ? lines[1] : std::string_view();

  checkID(target);
  for (const auto seg : split(target, '/')) checkID(seg);
  fuzzRouting(fx, method, target);

  const auto opt = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i >= lines.size() || lines[i].empty()) return std::nullopt;
    return lines[i];
  };
  fuzzCrossOrigin(method, lines.size() > 2 ? lines[2] : "", opt(3), opt(4),
                  lines.size() > 2 && !lines[2].empty());
  fuzzHost(lines.size() > 4 ? lines[4] : "");
  return 0;
}
