/*
 * Turns ffprobe's JSON into a RawProbe and then reduces that to the values the library keeps. The
 * first stage stops at the first value of the wrong JSON kind, while the second does not fail and
 * replaces unreadable numbers with 0. Numbers that arrive as text stay text until the second stage
 * parses them. Tag keys keep their spelling while decoding and are folded by lowerTags before they
 * are looked up. The second stage depends only on the RawProbe, so it works equally on one that
 * was filled without any JSON.
 */
#include "musicmeta/report.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/unicode.hpp"

namespace musicmeta {

namespace json = boost::json;

namespace {

// The report is read the way a lenient decoder reads a record: names compare without regard to
// ASCII letter case (all field names are ASCII).
bool sameName(std::string_view a, std::string_view b) {
  // Equal lengths also make b[i] valid in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Both sides are folded by hand, independent of the locale; bytes outside A to Z have to match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    // Boost.JSON has three number kinds (int64, uint64 and double), and all of them land here.
    default:
      return "number";
  }
}

// Builds texts such as "json: cannot unmarshal number into field format.duration of type string".
core::Error wrongKind(const json::value& v, std::string_view field, std::string_view type) {
  return core::Error::invalid("json: cannot unmarshal " + std::string(kindName(v)) +
                              " into field " + std::string(field) + " of type " +
                              std::string(type));
}

core::Status readText(const json::value& v, std::string_view field, std::string& out) {
  // null leaves out untouched, so it keeps its default or whatever an earlier key differing only
  // in letter case has set.
  if (v.is_null()) return core::ok();
  if (!v.is_string()) return core::fail(wrongKind(v, field, "string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return core::ok();
}

core::Status readInt(const json::value& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return core::ok();
  // The parser stores an integer as int64 whenever it fits. So 2 is accepted, but 2.0 arrives as a
  // double and 9223372036854775808 as a uint64, and both fail below.
  if (v.is_int64()) {
    out = v.get_int64();
    return core::ok();
  }
  if (v.is_uint64() || v.is_double()) {
    // A fraction, an exponent form or a value beyond 64 bits is no integer.
    return core::fail(core::Error::invalid("json: cannot unmarshal number " + json::serialize(v) +
                                           " into field " + std::string(field) +
                                           " of type int"));
  }
  return core::fail(wrongKind(v, field, "int"));
}

core::Status readTags(const json::value& v, std::string_view field, Tags& out) {
  if (v.is_null()) return core::ok();
  if (!v.is_object()) return core::fail(wrongKind(v, field, "map[string]string"));
  for (const auto& kv : v.get_object()) {
    // A fresh string for each entry: a null tag is stored as empty text instead of inheriting the
    // previous value, and its key still counts as present when fromReport merges tags.
    std::string value;
    if (auto s = readText(kv.value(), field, value); !s) return s;
    out[std::string(kv.key())] = std::move(value);
  }
  return core::ok();
}

core::Status readFormat(const json::value& v, RawFormat& f) {
  if (v.is_null()) return core::ok();
  if (!v.is_object()) return core::fail(wrongKind(v, "format", "object"));
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    // A default Status is a success, so a key that matches no branch passes the check below.
    core::Status s;
    if (sameName(k, "format_name")) {
      s = readText(kv.value(), "format.format_name", f.FormatName);
    } else if (sameName(k, "duration")) {
      s = readText(kv.value(), "format.duration", f.Duration);
    } else if (sameName(k, "bit_rate")) {
      s = readText(kv.value(), "format.bit_rate", f.BitRate);
    } else if (sameName(k, "tags")) {
      s = readTags(kv.value(), "format.tags", f.tags);
    }
    if (!s) return s;
  }
  return core::ok();
}

// Reads the same fields for a stream of any type. A value of the wrong kind therefore fails the
// decode even in a stream that fromReport would not use.
core::Status readStream(const json::value& v, RawStream& st) {
  if (v.is_null()) return core::ok();
  if (!v.is_object()) return core::fail(wrongKind(v, "streams", "object"));
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    core::Status s;
    if (sameName(k, "codec_type")) {
      s = readText(kv.value(), "streams.codec_type", st.CodecType);
    } else if (sameName(k, "codec_name")) {
      s = readText(kv.value(), "streams.codec_name", st.CodecName);
    } else if (sameName(k, "sample_rate")) {
      s = readText(kv.value(), "streams.sample_rate", st.SampleRate);
    } else if (sameName(k, "channels")) {
      s = readInt(kv.value(), "streams.channels", st.Channels);
    } else if (sameName(k, "width")) {
      s = readInt(kv.value(), "streams.width", st.Width);
    } else if (sameName(k, "height")) {
      s = readInt(kv.value(), "streams.height", st.Height);
    } else if (sameName(k, "tags")) {
      s = readTags(kv.value(), "streams.tags", st.tags);
    }
    if (!s) return s;
  }
  return core::ok();
}

core::Status readChapter(const json::value& v, RawChapter& c) {
  if (v.is_null()) return core::ok();
  if (!v.is_object()) return core::fail(wrongKind(v, "chapters", "object"));
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    core::Status s;
    if (sameName(k, "start_time")) {
      s = readText(kv.value(), "chapters.start_time", c.StartTime);
    } else if (sameName(k, "tags")) {
      s = readTags(kv.value(), "chapters.tags", c.tags);
    }
    if (!s) return s;
  }
  return core::ok();
}

// parseInt64 reads an optional sign and decimal digits, the whole text or nothing.
bool parseInt64(std::string_view s, std::int64_t& out) {
  // from_chars rejects a leading '+', so it is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // For "44100x" from_chars has already stored 44100 when this returns false, which is why callers
  // set their field back to 0 themselves.
  return ec == std::errc() && p == s.data() + s.size();
}

// parseSeconds reads a decimal number. NaN and the infinities give 0: a duration has to be a
// real length, and the database could not store them anyway.
double parseSeconds(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars accepts "nan" and "inf", hence the isfinite test. "12.5s" fails on the end pointer
  // and "1e999" on the range. A negative number passes through.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return 0;
  return d;
}

// Expects tags that went through lowerTags, as key is compared exactly. A value of exactly
// kMaxTagValue bytes is still kept.
std::string tag(const Tags& tags, const char* key) {
  auto it = tags.find(key);
  if (it == tags.end() || it->second.size() > kMaxTagValue) return std::string();
  return it->second;
}

// These must be lower case and cover every key fromReport looks up, because keptTag decides from
// this list what the in-process reader keeps.
constexpr std::string_view kKeptTags[] = {"title", "artist", "album_artist", "album", "genre",
                                          "date",  "year",   "track",        "disc"};

}  // namespace

core::Result<RawProbe> decodeReport(std::string_view text) {
  json::parse_options opts;
  // Tag values are whatever the file carried; a stray Latin-1 byte must not cost the whole file.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value root = json::parse(text, ec, json::storage_ptr(), opts);
  if (ec) return core::fail(core::Error::invalid("json: " + ec.message()));

  RawProbe raw;
  if (root.is_null()) return raw;
  if (!root.is_object()) return core::fail(wrongKind(root, "report", "object"));
  for (const auto& kv : root.get_object()) {
    std::string_view k = kv.key();
    if (sameName(k, "format")) {
      // Starting afresh makes a second "format" key in another letter case replace the first
      // instead of merging with it.
      raw.Format = RawFormat{};
      if (auto s = readFormat(kv.value(), raw.Format); !s) return core::fail(s.error());
    } else if (sameName(k, "chapters")) {
      const json::value& v = kv.value();
      raw.Chapters.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return core::fail(wrongKind(v, "chapters", "array"));
      for (const auto& e : v.get_array()) {
        // Chapters past the cap are not looked at, so a malformed one there does not fail the
        // decode.
        if (raw.Chapters.size() == kMaxChapterMarks) break;
        RawChapter c;
        if (auto s = readChapter(e, c); !s) return core::fail(s.error());
        raw.Chapters.push_back(std::move(c));
      }
    } else if (sameName(k, "streams")) {
      const json::value& v = kv.value();
      if (v.is_null()) {
        raw.Streams.clear();
        continue;
      }
      if (!v.is_array()) return core::fail(wrongKind(v, "streams", "array"));
      raw.Streams.clear();
      raw.Streams.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        // A null element still adds an empty stream, whose CodecType matches neither "audio" nor
        // "video".
        RawStream st;
        if (auto s = readStream(e, st); !s) return core::fail(s.error());
        raw.Streams.push_back(std::move(st));
      }
    }
  }
  return raw;
}

ProbeResult fromReport(const RawProbe& raw) {
  ProbeResult r;
  const RawStream* audio = nullptr;
  for (const auto& s : raw.Streams) {
    if (s.CodecType == "audio") {
      audio = &s;
      break;
    }
  }

  Tags tags = lowerTags(raw.Format.tags);
  if (audio != nullptr) {
    // try_emplace inserts only missing keys: format tags {TITLE: A} and stream tags {title: B,
    // artist: C} give title A and artist C. An empty or oversized format value also keeps the
    // stream's value out.
    for (auto& [k, v] : lowerTags(audio->tags)) tags.try_emplace(k, std::move(v));
  }
  r.Title = tag(tags, "title");
  r.Artist = tag(tags, "artist");
  r.AlbumArtist = tag(tags, "album_artist");
  r.Album = tag(tags, "album");
  r.Genre = tag(tags, "genre");

  std::string_view name = raw.Format.FormatName;
  // "mov,mp4,m4a" gives "mov"; without a comma find returns npos and substr keeps the whole name.
  r.Container = std::string(name.substr(0, name.find(',')));

  r.Duration = parseSeconds(raw.Format.Duration);
  if (!parseInt64(raw.Format.BitRate, r.Bitrate)) r.Bitrate = 0;

  // The year tag counts only when date is absent or empty. The views passed to first point at
  // temporaries that live until the end of this statement.
  r.Year = leadingInt(first({tag(tags, "date"), tag(tags, "year")}));
  r.TrackNumber = leadingInt(tag(tags, "track"));
  r.DiscNumber = leadingInt(tag(tags, "disc"));

  // Without an audio stream the codec stays empty and the sample rate and channels stay 0.
  if (audio != nullptr) {
    r.Codec = audio->CodecName;
    if (!parseInt64(audio->SampleRate, r.SampleRate)) r.SampleRate = 0;
    r.Channels = audio->Channels;
  }
  r.Marks = marksOf(raw.Chapters);
  return r;
}

std::vector<ChapterMark> marksOf(const std::vector<RawChapter>& chapters) {
  std::vector<ChapterMark> marks;
  if (chapters.size() < 2) return marks;
  // Bounds the marks here as well, since the chapters need not come from decodeReport, which has
  // its own cap.
  const std::size_t n = std::min(chapters.size(), kMaxChapterMarks);
  marks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ChapterMark m;
    m.Start = std::max(0.0, parseSeconds(chapters[i].StartTime));
    // A title above kMaxTagValue comes back empty, so that mark is numbered below rather than cut.
    m.Title = tag(lowerTags(chapters[i].tags), "title");
    if (m.Title.size() > kMaxMarkTitle) {
      // Title[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut
      // moves back to the start of that character: with a two-byte character at bytes 1023 and
      // 1024, cut becomes 1023.
      std::size_t cut = kMaxMarkTitle;
      while (cut > 0 && (static_cast<unsigned char>(m.Title[cut]) & 0xC0) == 0x80) --cut;
      m.Title.resize(cut);
    }
    marks.push_back(std::move(m));
  }
  // Stable, so marks with equal starts, such as several unreadable ones at 0, keep the file's
  // order. parseSeconds returns no NaN, which would break the comparison.
  std::stable_sort(marks.begin(), marks.end(),
                   [](const ChapterMark& a, const ChapterMark& b) { return a.Start < b.Start; });
  // An untitled mark is named by its place among the marks.
  for (std::size_t i = 0; i < marks.size(); ++i) {
    // Numbering follows the sort: with starts 30, 0 and 60, an untitled first chapter becomes
    // "Kapitel 2".
    if (marks[i].Title.empty()) marks[i].Title = "Kapitel " + std::to_string(i + 1);
  }
  return marks;
}

bool keptTag(std::string_view key) {
  // No kept key is longer than 12 letters, and no character that lower-cases to an ASCII
  // letter takes more than 3 bytes (the Kelvin sign becomes "k").
  if (key.size() > 36) return false;
  // The same folding as lowerTags, so a key accepted here is found again by fromReport's lookups.
  std::string lower = core::toLower(key);
  for (auto k : kKeptTags) {
    if (lower == k) return true;
  }
  return false;
}

PictureInfo pictureOf(const RawProbe& raw) {
  for (const auto& s : raw.Streams) {
    if (s.CodecType != "video") continue;
    PictureInfo p{.present = true};
    // Bounding each side first keeps the product below from overflowing: at most 40,000,000
    // squared, or 1.6e15. The product itself may exceed kMaxPicturePixels. Otherwise pixels stays
    // 0.
    if (s.Width > 0 && s.Height > 0 && s.Width <= kMaxPicturePixels &&
        s.Height <= kMaxPicturePixels) {
      p.pixels = s.Width * s.Height;
    }
    return p;
  }
  return {};
}

core::Result<ProbeResult> parseReport(std::string_view text) {
  auto raw = decodeReport(text);
  if (!raw) return core::fail(raw.error());
  return fromReport(*raw);
}

std::int64_t leadingInt(std::string_view s) {
  s = s.substr(0, s.find('/'));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      int d = c - '0';
      // Tests before multiplying, so nothing overflows. With v at 922337203685477580, a 7 still
      // gives exactly kMax, while an 8 saturates; once there, further digits leave it at kMax.
      v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    } else if (v > 0) {
      break;
    }
  }
  return v;
}

Tags lowerTags(const Tags& tags) {
  Tags out;
  // The map iterates in byte order, so "TITLE" comes before "title" and the latter's value
  // overwrites it.
  for (const auto& [k, v] : tags) out.insert_or_assign(core::toLower(k), v);
  return out;
}

// Returns a copy, since the views may point at temporaries of the caller.
std::string first(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

}  // namespace musicmeta
