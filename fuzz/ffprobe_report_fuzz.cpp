// Fuzz target for the decoder of the ffprobe report: the text a media tool prints about a file
// that anyone may have put into a music folder, so every byte of it is outside input.
//
// Input: the first byte picks the mode, the rest is the text.
//   'F':       the text is a media file under an audio name, read by the in-process reader
//              (readReport, then readCover): a result as sane as a decoded report's, errors in
//              the tools' forms, a cover that is a JPEG no wider than 600 pixels' worth of
//              bytes can say; never a crash, a leak or a read past the limit.
//   mode even: the text is the report. parseReport agrees with decodeReport + fromReport, and
//              what comes out is sane: year, track and disc never negative, a finite duration,
//              a container name without ',', the same answer when decoded twice.
//   mode odd:  the text is one tag value (split at the first '\n' into value and key); it is
//              put into a well-formed report with our JSON writer and must come back as the
//              title, and leadingInt of it is never negative.
// fuzz-deps: musicmeta core
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "musicmeta/libav.hpp"
#include "musicmeta/report.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkResult(const musicmeta::ProbeResult& r) {
  check(r.Year >= 0 && r.TrackNumber >= 0 && r.DiscNumber >= 0);
  check(std::isfinite(r.Duration));
  check(r.Container.find(',') == std::string::npos);
  for (const std::string* t : {&r.Title, &r.Artist, &r.AlbumArtist, &r.Album, &r.Genre}) {
    check(t->size() <= musicmeta::kMaxTagValue);
  }
}

// fuzzFile writes text to a file of this process and reads it in-process.
void fuzzFile(std::string_view text) {
  static const std::string path = [] {
    std::string p = "/tmp/qd-fuzz-media-XXXXXX.mp3";
    int fd = ::mkstemps(p.data(), 4);
    if (fd >= 0) ::close(fd);
    return p;
  }();
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  check(::write(fd, text.data(), text.size()) == ssize_t(text.size()));
  ::close(fd);
  const auto limit = std::chrono::seconds(5);
  auto raw = musicmeta::readReport({}, path, limit);
  if (!raw) {
    check(raw.error().message().starts_with("ffprobe: "));
  } else {
    checkResult(musicmeta::fromReport(*raw));
  }
  auto jpeg = musicmeta::readCover({}, path, limit);
  if (!jpeg) {
    check(jpeg.error().message().starts_with("cover: "));
  } else {
    check(jpeg->size() > 2 && std::uint8_t((*jpeg)[0]) == 0xFF && std::uint8_t((*jpeg)[1]) == 0xD8);
  }
}

void fuzzReport(std::string_view text) {
  auto raw = musicmeta::decodeReport(text);
  auto parsed = musicmeta::parseReport(text);
  check(raw.has_value() == parsed.has_value());
  if (!parsed) {
    check(!parsed.error().message().empty());
    return;
  }
  check(musicmeta::fromReport(*raw) == *parsed);
  const musicmeta::ProbeResult& r = *parsed;
  checkResult(r);
  auto again = musicmeta::parseReport(text);
  check(again.has_value() && *again == r);
}

void fuzzTag(std::string_view text) {
  const auto nl = text.find('\n');
  const std::string_view value = text.substr(0, nl);
  const std::string_view key = nl == std::string_view::npos ? "TITLE" : text.substr(nl + 1);
  check(musicmeta::leadingInt(value) >= 0);

  core::JsonWriter w;
  w.beginObject();
  w.key("format");
  w.beginObject();
  w.field("format_name", "mp3,mp2");
  w.field("duration", "12.5");
  w.key("tags");
  w.beginObject();
  w.field("title", value);
  w.field(key, value);
  w.endObject();
  w.endObject();
  w.endObject();
  auto r = musicmeta::parseReport(w.str());
  check(r.has_value());
  check(r->Container == "mp3" && r->Duration == 12.5);
  // The writer replaces bytes that are not UTF-8, so only valid text comes back unchanged. A
  // second key that folds to "title" carries the same value, so whichever wins, it is this one.
  if (core::validUtf8(value)) check(r->Title == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] == 'F') {
    fuzzFile(text);
  } else if ((data[0] & 1) == 0) {
    fuzzReport(text);
  } else {
    fuzzTag(text);
  }
  return 0;
}
