// Files: audio (stream and download) and cover images, sent through the page's own responders
// (byte ranges, conditional requests, sendfile). Only files the database names are opened.
#include <cctype>

#include "musiclib/library.hpp"
#include "musicsubsonic/catalog.hpp"
#include "musicsubsonic/endpoints.hpp"
#include "musicsubsonic/ids.hpp"
#include "musicmeta/convert.hpp"
#include "musicweb/converted.hpp"
#include "musicweb/media_handlers.hpp"

namespace musicsubsonic {
namespace {

using musicdb::Value;

struct Audio {
  std::string path;
  std::string container;
  std::string codec;  // "" for chapters (not stored)
  double duration = 0;
  std::int64_t kbps = 0;  // 0 when unknown
};

std::optional<Audio> audioOf(Call& c) {
  auto text = c.required("id");
  if (!text) return std::nullopt;
  auto id = parseId(*text);
  if (id && id->kind == IdKind::Track) {
    auto t = c.app.lib.Get(c.req.stop, id->number);
    if (t) return Audio{t->Path, t->Container, t->Codec, t->Duration, t->Bitrate / 1000};
    if (!t.error().isNotFound()) {
      c.failWith(t.error());
      return std::nullopt;
    }
  } else if (id && id->kind == IdKind::Chapter) {
    auto ch = c.app.lib.AudiobookChapter(c.req.stop, id->number);
    if (ch) return Audio{ch->Path, ch->Container, {}, ch->Duration, 0};
    if (!ch.error().isNotFound()) {
      c.failWith(ch.error());
      return std::nullopt;
    }
  }
  c.fail(kNotFound, "Diesen Titel gibt es nicht.");
  return std::nullopt;
}

// sendFile hands the file to the responder; a file gone from the disk since the scan is an
// API error like any other missing thing.
void sendAudioFile(Call& c, const Audio& a) {
  musicweb::sendAudio(c.req, c.rep, a.path, a.container);
  if (c.rep.status == 404) {
    c.fail(kNotFound, "Die Datei ist nicht mehr da; bitte die Bibliothek neu scannen.");
    return;
  }
  c.raw = true;
}

std::optional<std::string> coverPath(Call& c, const Id& id) {
  std::string path;
  auto pick = [&path](const musicdb::Row& row) {
    if (!row.isNull(0)) path = row.text(0);
    return core::ok();
  };
  core::Status st;
  switch (id.kind) {
    case IdKind::Track:
      st = c.app.db.queryRow(c.req.stop, "SELECT cover FROM tracks WHERE id=?", {Value(id.number)}, pick);
      break;
    case IdKind::Chapter:
      st = c.app.db.queryRow(c.req.stop, "SELECT cover FROM audiobook_chapters WHERE id=?",
                             {Value(id.number)}, pick);
      break;
    case IdKind::Album: {
      auto key = albumKey(c, id.hash);
      if (c.failed() || !key) return std::nullopt;
      st = c.app.db.queryRow(c.req.stop,
                             "SELECT MAX(cover) FROM tracks WHERE album=? AND album_artist=?",
                             {Value(key->first), Value(key->second)}, pick);
      break;
    }
    case IdKind::Artist: {
      auto name = artistName(c, id.hash);
      if (c.failed() || !name) return std::nullopt;
      st = c.app.db.queryRow(c.req.stop, "SELECT MAX(cover) FROM tracks WHERE album_artist=?",
                             {Value(*name)}, pick);
      break;
    }
    case IdKind::Book: {
      auto b = book(c, id.hash);
      if (!b) {
        c.failWith(b.error());
        return std::nullopt;
      }
      if (*b) path = (*b)->Cover;
      break;
    }
    case IdKind::Playlist:
      st = c.app.db.queryRow(c.req.stop,
                             "SELECT t.cover FROM playlist_tracks p JOIN tracks t ON "
                             "t.id=p.track_id WHERE p.playlist_id=? AND t.cover<>'' ORDER BY "
                             "p.position LIMIT 1",
                             {Value(id.number)}, pick);
      break;
    case IdKind::BooksArtist:
      st = c.app.db.queryRow(c.req.stop, "SELECT MAX(cover) FROM audiobook_chapters", {}, pick);
      break;
  }
  if (!st && !st.error().isNotFound()) {
    c.failWith(st.error());
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

// isAlready tells whether the stored file is in the format asked for, so that it can be sent
// as it is.
bool isAlready(const Audio& a, musicmeta::AudioFormat f) {
  std::string container = a.container;
  for (char& ch : container) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (f == musicmeta::AudioFormat::MP3) return container == "mp3";
  return container == "opus" || (container == "ogg" && a.codec == "opus");
}

void stream(Call& c) {
  auto a = audioOf(c);
  if (!a) return;
  auto rate = c.integer("maxBitRate", 0, 0, 100000);
  auto offset = c.integer("timeOffset", 0, 0, std::int64_t{1} << 40);
  auto estimate = c.flag("estimateContentLength", false);
  if (!rate || !offset || !estimate) return;
  // What is converted: a file asked for in mp3 or opus (or ogg) that is in another format or above the
  // asked rate, and a file above the asked rate with no format named (Opus then). "raw", a
  // format this server does not make, and everything else get the stored file.
  const std::string format = c.value("format");
  std::optional<musicmeta::AudioFormat> target;
  // Apps that ask for "ogg" get Ogg Opus.
  if (format != "raw") target = musicmeta::parseAudioFormat(format == "ogg" ? "opus" : format);
  const bool aboveRate = *rate > 0 && (a->kbps == 0 || a->kbps > *rate);
  bool convert = false;
  if (target) {
    convert = !isAlready(*a, *target) || aboveRate;
  } else if (format != "raw") {
    convert = aboveRate;
    target = musicmeta::AudioFormat::Opus;
  }
  if (!convert) return sendAudioFile(c, *a);

  musicweb::ConvertedStream spec;
  spec.path = a->path;
  spec.format = *target;
  spec.bitRate = musicmeta::nearestBitRate(*rate > 0 ? static_cast<int>(*rate) : 128);
  spec.offset = static_cast<double>(*offset);
  spec.estimateContentLength = *estimate;
  spec.duration = a->duration;
  auto st = musicweb::sendConverted(c.app, c.req, c.rep, spec);
  if (st) {
    c.raw = true;
    return;
  }
  const core::Error& e = st.error();
  if (e.isBusy()) {
    c.fail(kGeneric, "Gerade laufen zu viele Umwandlungen; bitte gleich noch einmal versuchen.");
  } else if (e.isInvalid()) {
    c.fail(kGeneric, "timeOffset liegt hinter dem Ende des Titels.");
  } else if (e.isNotFound()) {
    c.fail(kNotFound, "Die Datei ist nicht mehr da; bitte die Bibliothek neu scannen.");
  } else if (e.isCanceled()) {
    c.fail(kGeneric, "Abgebrochen.");
  } else {
    c.fail(kGeneric, "Die Datei konnte nicht umgewandelt werden.");
  }
}

void download(Call& c) {
  auto a = audioOf(c);
  if (!a) return;
  sendAudioFile(c, *a);
}

void getCoverArt(Call& c) {
  auto text = c.required("id");
  if (!text) return;
  // A size below the stored cover's width gets the cover scaled down to it; no size, 0 and
  // anything at or above the stored width get the stored file.
  auto size = c.integer("size", 0, 0, 100000);
  if (!size) return;
  auto id = parseId(*text);
  if (!id) return (void)c.fail(kNotFound, "Unbekannte Kennung.");
  auto path = coverPath(c, *id);
  if (c.failed()) return;
  if (!path) return (void)c.fail(kNotFound, "Dazu gibt es kein Bild.");
  if (*size > 0) {
    musicweb::sendScaledCover(c.req, c.rep, *path, static_cast<int>(*size));
  } else {
    musicweb::sendCover(c.req, c.rep, *path);
  }
  if (c.rep.status == 404 || c.rep.status == 403 || c.rep.status >= 500) {
    c.fail(kNotFound, "Das Bild ist nicht mehr da.");
    return;
  }
  c.raw = true;
}

}  // namespace musicsubsonic
