#pragma once
// The web application: the services the handlers need, the application's own copy of the
// configuration and the state of an FFmpeg installation, and New, which builds the site the
// HTTP server serves: the front door and the router behind the recovery middleware.
//
// The front door is the one place every request passes before its body is read, in this
// order: the host check (DNS rebinding), the cross-origin check (writes from other sites), then
// the route's traits (its body limit, and whether it calls outside services). A check that
// every route needs belongs there; the household lock (lockDoor in access_handlers.hpp) runs
// right behind it, before the router.
//
// Thread contract: one App exists; handlers run on it concurrently. Fields set by New are only
// read afterwards. cfg is read and changed only under cfgMu; the install fields only under
// installMu.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "ffmpeginstall/install.hpp"
#include "logging/logging.hpp"
#include "musicaccess/access.hpp"
#include "musicdb/database.hpp"
#include "musicmeta/convert.hpp"
#include "musicmetadata/service.hpp"
#include "musicscanner/scanner.hpp"
#include "musicweb/http.hpp"

namespace musiclib {
class Service;
}

namespace musicweb {

class Router;

// Base addresses of the online services (tests point them at a local fake server).
struct Options {
  std::string musicBrainzURL = "https://musicbrainz.org";
  std::string coverArtURL = "https://coverartarchive.org";
  // Host names a request may name besides the built-in ones (see allowedHostNames).
  std::vector<std::string> allowedHosts;
  // The household lock's clock and hash cost (tests make them fast and movable).
  musicaccess::Options access;
  // How many stream conversions run at once, how many requests may wait for one and how long.
  musicmeta::ConversionLimits conversions;
};

struct App {
  App(musiclib::Service& l, musicdb::Database& d, musicscanner::Scanner& s, config::Config c,
      std::string path, logging::Logger lg, Options o)
      : lib(l), db(d), scan(s), cfg(std::move(c)), configPath(std::move(path)),
        log(std::move(lg)), opts(std::move(o)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  musiclib::Service& lib;
  musicdb::Database& db;
  musicscanner::Scanner& scan;
  config::Config cfg;  // guarded by cfgMu
  mutable std::mutex cfgMu;
  std::string configPath;
  logging::Logger log;
  Options opts;
  // The online metadata service (MusicBrainz and the Cover Art Archive), created by New.
  std::unique_ptr<musicmetadata::Service> metadata;
  // The household lock (password, sessions, API keys), created by New.
  std::unique_ptr<musicaccess::Access> access;
  // The running stream conversions (see converted.hpp), created by New.
  std::unique_ptr<musicmeta::ConversionSlots> conversions;

  // FFmpeg installation state, guarded by installMu. Lock order: installMu before cfgMu (the
  // installation task saves cfg while it holds installMu).
  mutable std::shared_mutex installMu;
  bool installing = false;
  std::string installErr;
  bool installed = false;
  ffmpeginstall::Progress installProgress;

  // Held by scanNow while it tests "is a scan running?" and starts one, so that two requests
  // arriving together start one scan and the other is told one is running.
  std::mutex scanMu;
};

// New builds the App and returns its site, whose door and handler keep the App alive. The
// handler passes the door itself as well (for callers without a server). Errors: whatever a
// part of the application fails to build with, unchanged.
core::Result<Site> New(musiclib::Service& lib, musicdb::Database& db, musicscanner::Scanner& scan,
                       const config::Config& cfg, std::string configPath, logging::Logger log,
                       Options opts = {});

// The front door's parts, usable on their own.
// allowedHostNames returns the names a request's Host may carry besides IP literals:
// "localhost", the machine's host name (as gethostname gives it) and that name followed by
// ".local", the host part of listenAddress when it is a name, and extra.
std::vector<std::string> allowedHostNames(std::string_view listenAddress,
                                          const std::vector<std::string>& extra);
// hostAllowed tells whether a Host header value (host[:port]) names this server: an IPv4
// literal, a bracketed IPv6 literal, or one of names (ASCII letter case ignored). An absent
// Host (HTTP/1.0) passes: a browser always sends one.
bool hostAllowed(std::string_view host, const std::vector<std::string>& names);
// crossOriginRefused tells whether the request is one crossOriginProtection refuses.
bool crossOriginRefused(const Request& req);
// frontDoor admits a request by its head: 403 "unknown host ..." when the Host is not allowed
// (for every method and route but GET /health), 403 "cross-origin request refused" (see
// crossOriginProtection), otherwise the route's traits.
FrontDoor frontDoor(std::shared_ptr<const Router> router, std::vector<std::string> hostNames);
// admitted runs door on each request (a body longer than it admits is answered 413) and hands
// what passes to next.
Handler admitted(FrontDoor door, Handler next);

// The middleware, usable on their own.
// recoverer turns an exception escaping next into a 500 with an empty body (nothing at all
// when the request has "Connection: Upgrade"), after writing it and the call stack to stderr.
Handler recoverer(Handler next);
// crossOriginProtection refuses with 403 a request other than GET, HEAD or OPTIONS that a
// browser marks as coming from another site: "Sec-Fetch-Site" of "cross-site" or "same-site",
// or, without that header, an "Origin" that differs from "Host". Requests carrying neither
// header (curl, scripts) pass.
Handler crossOriginProtection(Handler next);

}  // namespace musicweb
