// Fuzz target for the decoder of the ffprobe report: the text a media tool prints about a file
// that anyone may have put into a music folder, so every byte of it is outside input.
//
// Input: the first byte picks the mode, the rest is the text.
//   mode even: the text is the report. parseReport agrees with decodeReport + fromReport, and
//              what comes out is sane: year, track and disc never negative, a finite duration,
//              a container name without ',', the same answer when decoded twice.
//   mode odd:  the text is one tag value (split at the first '\n' into value and key); it is
//              put into a well-formed report with our JSON writer and must come back as the
//              title, and leadingInt of it is never negative.
// fuzz-deps: musicmeta core
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "musicmeta/report.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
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
  check(r.Year >= 0 && r.TrackNumber >= 0 && r.DiscNumber >= 0);
  check(std::isfinite(r.Duration));
  check(r.Container.find(',') == std::string::npos);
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
  if ((data[0] & 1) == 0) {
    fuzzReport(text);
  } else {
    fuzzTag(text);
  }
  return 0;
}
