#include "musicweb/media_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "musiclib/library.hpp"
#include "musicweb/content.hpp"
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

void sendCover(const Request& req, Reply& rep, const std::string& path) {
  if (path.empty()) return notFound(rep);
  rep.setHeader("Cache-Control", "public,max-age=86400");
  serveFile(req, rep, path);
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

void stream(App& app, Request& req, Reply& rep) {
  if (auto t = track(app, req, rep)) sendAudio(req, rep, t->Path, t->Container);
}

void audiobookStream(App& app, Request& req, Reply& rep) {
  if (auto c = audiobookChapter(app, req, rep)) sendAudio(req, rep, c->Path, c->Container);
}

void cover(App& app, Request& req, Reply& rep) {
  if (auto t = track(app, req, rep)) sendCover(req, rep, t->Cover);
}

void audiobookCover(App& app, Request& req, Reply& rep) {
  if (auto c = audiobookChapter(app, req, rep)) sendCover(req, rep, c->Cover);
}

}  // namespace musicweb
