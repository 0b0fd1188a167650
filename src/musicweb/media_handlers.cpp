#include "musicweb/media_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "musiclib/library.hpp"
#include "musicmeta/libav.hpp"
#include "musicweb/content.hpp"
#include "musicweb/converted.hpp"
#include "musicweb/form.hpp"
#include "musicweb/respond.hpp"

namespace musicweb {
namespace {

// lookup parses the "id" parameter and fetches its record; a bad id, an unknown one and a
// failed query all get the same 404.
template <class Get>
auto lookup(const Request& req, Reply& rep, Get&& get)
    -> std::optional<typename decltype(get(std::int64_t{}))::value_type> {
  if (const auto id = parseID(req.param("id"))) {
    if (auto record = get(*id)) return std::move(*record);
  }
  notFound(rep);
  return std::nullopt;
}

}  // namespace

// sendAudio opens the stored file and hands it to the content responder, which keeps it open
// until the reply has gone out or the client has left.
void sendAudio(const Request& req, Reply& rep, const std::string& path,
               std::string_view container) {
  // Whatever the reason a stored file can't be opened (moved, deleted, unreadable), the
  // track is as good as gone for the client.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return notFound(rep);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return writeError(rep, 500, core::Error::fromErrno("stat " + path, err).message());
  }
  if (!S_ISREG(st.st_mode)) return notFound(rep);
  rep.setHeader("Content-Type", std::string(audioMIME(container)));
  rep.setHeader("Accept-Ranges", "bytes");
  serveContent(req, rep, std::make_shared<core::UniqueFd>(std::move(fd)),
               static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
}

// What a stream route's query asks for: the file as it is, or a conversion.
struct StreamAsk {
  std::optional<musicmeta::AudioFormat> format;  // none: the stored file
  double offset = 0;
};

// parseStartTime reads t: decimal seconds from 0, digits with an optional fraction ("12",
// "12.5"), at most 9 digits before the point and 6 after it.
std::optional<double> parseStartTime(std::string_view t) {
  const std::size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : t.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || whole.size() > 9 || !digits(whole)) return std::nullopt;
  if (dot != std::string_view::npos && (frac.empty() || frac.size() > 6 || !digits(frac))) {
    return std::nullopt;
  }
  return std::strtod(std::string(t).c_str(), nullptr);
}

// streamAsk reads "format" and "t" of a stream route's query; without "format" the query is
// not looked at (the route sends the file as it always has). A bad value is answered 400.
std::optional<StreamAsk> streamAsk(const Request& req, Reply& rep) {
  StreamAsk ask;
  if (req.rawQuery.empty()) return ask;
  const FormValues q = parseURLEncoded(req.rawQuery);
  const auto format = q.get("format");
  if (!format) return ask;
  ask.format = musicmeta::parseAudioFormat(*format);
  if (!ask.format) {
    writeError(rep, 400, "Unbekanntes Format: erlaubt sind opus und mp3.");
    return std::nullopt;
  }
  if (const auto t = q.get("t")) {
    const auto seconds = parseStartTime(*t);
    if (!seconds) {
      writeError(rep, 400,
                 "Ungültige Startzeit: t ist eine Zahl von Sekunden ab 0 (zum Beispiel 12.5).");
      return std::nullopt;
    }
    ask.offset = *seconds;
  }
  return ask;
}

// The page's conversions are Opus or MP3 at 128 kbit/s, without a length.
void sendConvertedAudio(App& app, const Request& req, Reply& rep, const std::string& path,
                        double duration, const StreamAsk& ask) {
  ConvertedStream s;
  s.path = path;
  s.format = *ask.format;
  s.bitRate = 128;
  s.offset = ask.offset;
  s.duration = duration;
  const auto st = sendConverted(app, req, rep, s);
  if (st) return;
  const core::Error& e = st.error();
  if (e.isNotFound()) return notFound(rep);
  if (e.isInvalid()) {
    return writeError(rep, 416, "Die Startzeit liegt hinter dem Ende der Aufnahme.");
  }
  if (e.isBusy() || e.isCanceled()) {
    rep.setHeader("Retry-After", "5");
    return writeError(rep, 503,
                      "Zu viele Umwandlungen gleichzeitig. Bitte gleich noch einmal versuchen.");
  }
  writeError(rep, 500, "Die Umwandlung ist fehlgeschlagen.");
}

void sendCover(const Request& req, Reply& rep, const std::string& path) {
  if (path.empty()) return notFound(rep);
  rep.setHeader("Cache-Control", "public,max-age=86400");
  serveFile(req, rep, path);
}

namespace {

// The scalings running now, across all requests (see kMaxScalings).
std::atomic<int> scalingsRunning{0};

// A turn at scaling, counted while it lives; granted tells whether it is within the bound.
struct ScalingTurn {
  const bool granted = scalingsRunning.fetch_add(1) < kMaxScalings;
  ScalingTurn() = default;
  ScalingTurn(const ScalingTurn&) = delete;
  ScalingTurn& operator=(const ScalingTurn&) = delete;
  ~ScalingTurn() { scalingsRunning.fetch_sub(1); }
};

}  // namespace

void sendScaledCover(const Request& req, Reply& rep, const std::string& path, int width) {
  if (path.empty()) return notFound(rep);
  rep.setHeader("Cache-Control", "public,max-age=86400");
  rep.setHeader("Content-Type", "image/jpeg");
  serveMade(req, rep, path, [&]() -> std::optional<std::string> {
    const ScalingTurn turn;
    if (!turn.granted) return std::nullopt;
    auto jpeg = musicmeta::shrinkCover(req.stop, path, width, kScaleTimeLimit);
    if (!jpeg) return std::nullopt;
    return std::move(*jpeg);
  });
}

std::optional<musiclib::Track> track(App& app, const Request& req, Reply& rep) {
  return lookup(req, rep, [&](std::int64_t id) { return app.lib.Get(req.stop, id); });
}

std::optional<musiclib::Chapter> audiobookChapter(App& app, const Request& req, Reply& rep) {
  return lookup(req, rep, [&](std::int64_t id) { return app.lib.AudiobookChapter(req.stop, id); });
}

std::string_view audioMIME(std::string_view container) {
  std::string name(container);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "mp3") return "audio/mpeg";
  if (name == "ogg" || name == "opus") return "audio/ogg";
  if (name == "wav") return "audio/wav";
  if (name == "flac") return "audio/flac";
  if (name == "mov") return "audio/mp4";
  return "application/octet-stream";
}

namespace {

// streamRecord is both stream routes: the query is checked first, then the record looked up
// (track or audiobookChapter), then its audio sent as stored or converted.
template <class Lookup>
void streamRecord(App& app, Request& req, Reply& rep, Lookup lookup) {
  const auto ask = streamAsk(req, rep);
  if (!ask) return;
  auto r = lookup(app, req, rep);
  if (!r) return;
  if (ask->format) return sendConvertedAudio(app, req, rep, r->Path, r->Duration, *ask);
  sendAudio(req, rep, r->Path, r->Container);
}

}  // namespace

void stream(App& app, Request& req, Reply& rep) { streamRecord(app, req, rep, track); }

void audiobookStream(App& app, Request& req, Reply& rep) {
  streamRecord(app, req, rep, audiobookChapter);
}

void cover(App& app, Request& req, Reply& rep) {
  if (auto t = track(app, req, rep)) sendCover(req, rep, t->Cover);
}

void audiobookCover(App& app, Request& req, Reply& rep) {
  if (auto c = audiobookChapter(app, req, rep)) sendCover(req, rep, c->Cover);
}

}  // namespace musicweb
