#include "musicweb/app.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <typeinfo>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "musicsubsonic/subsonic.hpp"
#include "musicweb/access_handlers.hpp"
#include "musicweb/api_handlers.hpp"
#include "musicweb/app_assets.hpp"
#include "musicweb/audiobook_handlers.hpp"
#include "musicweb/media_handlers.hpp"
#include "musicweb/metadata_handlers.hpp"
#include "musicweb/form.hpp"
#include "musicweb/page.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/router.hpp"
#include "musicweb/scan_failures.hpp"
#include "musicweb/server.hpp"
#include "musicweb/settings_handlers.hpp"

namespace musicweb {

namespace {

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void reportFault(const Request& req, std::string_view what) {
  std::string msg = "panic: ";
  msg += what;
  msg += " (";
  msg += req.method;
  msg += ' ';
  // The app interface carries its credentials in the query string: it stays out of the log.
  msg += musicsubsonic::redactQuery(req.target);
  msg += ")\n";
  writeStderr(msg);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void failReply(const Request& req, Reply& rep) {
  rep = Reply{};
  // A connection being upgraded belongs to the handler; no status is written for it.
  if (req.header("Connection") != "Upgrade") rep.status = 500;
}

// hostOf returns the host[:port] of an origin such as "https://example.org:8443", or nothing
// when the text is not an origin ("null", garbage).
std::optional<std::string> hostOf(std::string_view origin) {
  auto u = boost::urls::parse_absolute_uri(origin);
  if (!u || !u->has_authority()) return std::nullopt;
  return std::string(u->encoded_host_and_port());
}

constexpr std::string_view kCrossOriginRefused = "cross-origin request refused";
constexpr std::string_view kUnknownHost =
    "unknown host: start the server with -allowed-host NAME to use it under this name";

// What the handler returned by New keeps alive.
struct State {
  template <class... A>
  explicit State(A&&... a) : app(std::forward<A>(a)...) {}
  App app;
  Router router;
};

void writeScanStatus(core::JsonWriter& w, const musicscanner::Status& s) {
  w.beginObject();
  w.field("running", s.Running);
  w.field("discovered", s.Discovered);
  w.field("processed", s.Processed);
  w.field("updated", s.Updated);
  w.field("removed", s.Removed);
  w.field("errors", s.Errors);
  w.field("phase", s.Phase);
  w.field("tracks", s.Tracks);
  w.field("chapters", s.Chapters);
  w.field("new", s.Added);
  w.field("total_known", s.TotalKnown);
  w.field("spared", s.Spared);
  w.field("moved", s.Moved);
  w.endObject();
}

}  // namespace

Handler recoverer(Handler next) {
  return [next = std::move(next)](Request& req, Reply& rep) {
    try {
      next(req, rep);
    } catch (const std::exception& e) {
      reportFault(req, std::string(typeid(e).name()) + ": " + e.what());
      failReply(req, rep);
    } catch (...) {
      reportFault(req, "unknown exception");
      failReply(req, rep);
    }
  };
}

bool crossOriginRefused(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
  if (req.hasHeader("Sec-Fetch-Site")) {
    auto site = req.header("Sec-Fetch-Site");
    // "same-origin" and "none" (typed by the user) are fine; a sibling subdomain is another
    // site as far as this server is concerned.
    return site != "same-origin" && site != "none";
  }
  if (req.hasHeader("Origin")) {
    auto host = hostOf(req.header("Origin"));
    return !host || !headerNameEquals(*host, req.header("Host"));
  }
  return false;
}

Handler crossOriginProtection(Handler next) {
  return [next = std::move(next)](Request& req, Reply& rep) {
    if (crossOriginRefused(req)) return writeError(rep, 403, kCrossOriginRefused);
    next(req, rep);
  };
}

std::vector<std::string> allowedHostNames(std::string_view listenAddress,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> names{"localhost"};
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') {
    names.emplace_back(buf);
    names.push_back(std::string(buf) + ".local");
  }
  // The host part of "host:port" ("[v6]:port" needs no name: literals pass anyway).
  if (auto hp = splitHostPort(std::string(listenAddress));
      hp && !hp->host.empty() && listenAddress.front() != '[') {
    names.push_back(hp->host);
  }
  for (const auto& n : extra) {
    if (!n.empty()) names.push_back(n);
  }
  return names;
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& names) {
  if (host.empty()) return true;
  // The address parsers below read C strings: a NUL (or any other control byte) inside the
  // header would cut the text they see, and "127.0.0.1\0evil" would pass as a literal.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  }
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec;
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return true;
  for (const auto& n : names) {
    if (headerNameEquals(n, host)) return true;
  }
  return false;
}

FrontDoor frontDoor(std::shared_ptr<const Router> router, std::vector<std::string> hostNames) {
  return [router = std::move(router), names = std::move(hostNames)](const Request& req) {
    Admission a;
    // The health check answers monitors that may know the machine by any name; it reads and
    // changes nothing.
    const bool health = req.method == "GET" && rawPath(req.target) == "/health";
    if (!health && !hostAllowed(req.header("Host"), names)) {
      a.status = 403;
      a.message = kUnknownHost;
      return a;
    }
    if (crossOriginRefused(req)) {
      a.status = 403;
      a.message = kCrossOriginRefused;
      return a;
    }
    RouteTraits t = router->traits(req.method, req.target);
    a.maxBody = t.maxBody;
    a.lane = t.lane;
    return a;
  };
}

Handler admitted(FrontDoor door, Handler next) {
  return [door = std::move(door), next = std::move(next)](Request& req, Reply& rep) {
    Admission a = door(req);
    if (a.status == 0 && req.body.size() > a.maxBody) {
      a.status = 413;
      a.message = "request body too large";
    }
    if (a.status != 0) return writeError(rep, a.status, a.message);
    next(req, rep);
  };
}

core::Result<Site> New(musiclib::Service& lib, musicdb::Database& db, musicscanner::Scanner& scan,
                       const config::Config& cfg, std::string configPath, logging::Logger log,
                       Options opts) {
  auto st = std::make_shared<State>(lib, db, scan, cfg.Clone(), std::move(configPath),
                                    std::move(log), std::move(opts));
  App& app = st->app;
  app.metadata = musicmetadata::Service::New(db, cfg.DatabasePath, app.opts.musicBrainzURL,
                                             app.opts.coverArtURL);
  if (auto locked = openAccess(app, cfg); !locked) return core::fail(locked.error());
  app.conversions = std::make_unique<musicmeta::ConversionSlots>(app.opts.conversions);
  Router& r = st->router;

  // The route table. The order is the order of the Allow headers a 405 lists.
  r.get("/", [&app](Request& q, Reply& w) { home(app, q, w); });
  r.get("/stream/{id}", [&app](Request& q, Reply& w) { stream(app, q, w); });
  r.get("/cover/{id}", [&app](Request& q, Reply& w) { cover(app, q, w); });
  r.get("/audiobook-cover/{id}", [&app](Request& q, Reply& w) { audiobookCover(app, q, w); });
  r.get("/audiobook-stream/{id}", [&app](Request& q, Reply& w) { audiobookStream(app, q, w); });
  r.put("/api/audiobook-chapters/{id}/progress",
        [&app](Request& q, Reply& w) { audiobookProgress(app, q, w); });
  r.get("/api/audiobooks/speed", [&app](Request& q, Reply& w) { audiobookSpeed(app, q, w); });
  r.put("/api/audiobooks/speed", [&app](Request& q, Reply& w) { setAudiobookSpeed(app, q, w); });
  r.put("/api/audiobooks/heard", [&app](Request& q, Reply& w) { markAudiobookHeard(app, q, w); });
  r.post("/api/tracks/{id}/favorite", [&app](Request& q, Reply& w) { favorite(app, q, w); });
  r.put("/api/tracks/{id}/progress", [&app](Request& q, Reply& w) { progress(app, q, w); });
  r.post("/api/scan", [&app](Request& q, Reply& w) { scanNow(app, q, w); });
  r.get("/api/scan/status", [&app](Request&, Reply& w) {
    auto s = app.scan.GetStatus();
    writeJSON(w, [&](core::JsonWriter& j) { writeScanStatus(j, s); });
  });
  r.get("/api/scan/failures", [&app](Request& q, Reply& w) { scanFailures(app, q, w); });
  r.post("/api/ffmpeg/install", [&app](Request& q, Reply& w) { installFFmpeg(app, q, w); });
  r.get("/api/ffmpeg/status", [&app](Request& q, Reply& w) { ffmpegStatus(app, q, w); });
  // The two routes that wait on MusicBrainz and the Cover Art Archive run beside the others.
  const RouteTraits outbound{.lane = Lane::Outbound};
  r.get(
      "/api/musicbrainz/search", [&app](Request& q, Reply& w) { musicbrainzSearch(app, q, w); },
      outbound);
  r.post(
      "/api/musicbrainz/apply", [&app](Request& q, Reply& w) { musicbrainzApply(app, q, w); },
      outbound);
  r.get("/api/playlists", [&app](Request& q, Reply& w) { listPlaylists(app, q, w); });
  r.post("/api/playlists", [&app](Request& q, Reply& w) { createPlaylist(app, q, w); });
  r.post("/api/playlists/{id}/tracks",
         [&app](Request& q, Reply& w) { addPlaylistTrack(app, q, w); });
  r.del("/api/playlists/{id}/tracks/{track}",
        [&app](Request& q, Reply& w) { removePlaylistTrack(app, q, w); });
  r.del("/api/playlists/{id}", [&app](Request& q, Reply& w) { deletePlaylist(app, q, w); });
  r.put("/api/playlists/{id}", [&app](Request& q, Reply& w) { renamePlaylist(app, q, w); });
  r.put("/api/playlists/{id}/tracks/{track}/position",
        [&app](Request& q, Reply& w) { movePlaylistTrack(app, q, w); });
  r.get("/settings", [&app](Request& q, Reply& w) { settings(app, q, w); });
  r.post("/settings", [&app](Request& q, Reply& w) { saveSettings(app, q, w); },
         {.maxBody = kMaxFormBody});
  // The health check reads one flag: it is answered at once, whatever the workers are doing.
  r.get("/health",
        [&app](Request&, Reply& w) {
          bool scanning = app.scan.Running();
          writeJSON(w, [&](core::JsonWriter& j) {
            j.beginObject();
            j.field("ok", true);
            j.field("scanning", scanning);
            j.endObject();
          });
        },
        {.lane = Lane::Inline});

  addAccessRoutes(app, r);
  // The app interface: GET and POST /rest/{name}, checking its own credentials.
  if (auto rest = musicsubsonic::addRoutes(app, r); !rest) return core::fail(rest.error());
  addAppAssetRoutes(r);

  std::shared_ptr<const Router> router(st, &st->router);
  FrontDoor door = frontDoor(router, allowedHostNames(cfg.ListenAddress, app.opts.allowedHosts));
  // The household lock runs behind the door's host and cross-origin checks, before any route.
  Handler routed =
      lockDoor(app, [router](Request& req, Reply& rep) { router->serve(req, rep); });
  return Site{door, recoverer(admitted(door, std::move(routed)))};
}

}  // namespace musicweb
