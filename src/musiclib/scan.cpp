/*
 * Converts the columns of a result row into typed record fields and refuses a value that does not
 * fit, with an error in one common wording. scan hands each column of a track row to the reader
 * for its field type; the two integer readers share readInteger and differ only in the bounds and
 * type name they pass. A reader sets its output only on success, so a refused column leaves that
 * field as it was while the fields before it are already filled.
 */
#include "musiclib/scan.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace musiclib {

namespace {

// The column index counts from 0. The name is whatever the caller passes, not something asked of
// the statement, so it has to be kept in step with the SELECT list by hand.
core::Error scanError(int col, const char* name, std::string_view what) {
  return core::Error::invalid(
      fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, name, what));
}

// Serves error texts only. NULL would come out as "string" too, so the readers deal with NULL
// before they call this.
const char* typeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    case SQLITE_BLOB:
      return "[]uint8";
    default:
      return "string";
  }
}

// readInteger reads a column as an integer within [lo, hi]. Integers are checked against the
// range; a floating value must be whole; text must be a plain decimal number.
core::Status readInteger(const musicdb::Row& row, int col, const char* name, std::int64_t lo,
                         std::int64_t hi, const char* field, std::int64_t& out) {
  const int type = row.type(col);
  // The common case first: a stored integer within the range. A page over the whole library
  // reads a few hundred thousand of these, so nothing is formatted unless it fails.
  if (type == SQLITE_INTEGER) {
    const std::int64_t v = row.int64(col);
    if (v >= lo && v <= hi) {
      out = v;
      return core::ok();
    }
  }
  if (type == SQLITE_NULL)
    return core::fail(
        scanError(col, name, fmt::format("converting NULL to {} is unsupported", field)));
  // From here on the value is either refused or needs converting. shown keeps its text for the
  // message, and syntax tells "not a whole number" apart from "a number too large for the field".
  std::string shown;
  bool syntax = true;
  std::int64_t v = 0;
  // An integer gets this far only when it lies outside the bounds, such as 3000000000 for an int32
  // field, and is refused by the range check at the end.
  if (type == SQLITE_INTEGER) {
    v = row.int64(col);
    shown = fmt::format("{}", v);
  } else if (type == SQLITE_FLOAT) {
    const double d = row.real(col);
    shown = fmt::format("{}", d);
    // 2^63 is the first double beyond int64; anything whole below it converts exactly.
    if (!(std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      // Both 2.5 and 1e19 end here: the second is whole but beyond int64, so it too is reported as
      // invalid syntax, not as out of range.
      syntax = false;
    } else {
      // The cast is undefined for a value outside int64, so the bounds had to be tested first.
      // 2024.0 becomes 2024 and must still pass the range check of the field.
      v = static_cast<std::int64_t>(d);
    }
  } else {
    shown = std::string(row.textView(col));
    const char* b = shown.data();
    const char* e = b + shown.size();
    // from_chars accepts a minus sign but no plus, so a leading plus is stepped over: "+7" reads
    // as 7.
    if (b != e && *b == '+') ++b;
    const auto res = std::from_chars(b, e, v);
    // Digits too many for int64 leave v untouched at 0, so this case is told apart here to be
    // named out of range. With other characters after the digits it falls through and counts as
    // invalid syntax.
    if (res.ec == std::errc::result_out_of_range && res.ptr == e) {
      return core::fail(scanError(
          col, name,
          fmt::format("converting driver.Value type {} (\"{}\") to a {}: value out of range",
                      typeName(type), shown, field)));
    }
    // The whole text must be used up: "12a" stops at the letter and fails, as do " 12", an empty
    // text and a lone plus.
    syntax = res.ec == std::errc{} && res.ptr == e && b != e;
  }
  if (!syntax) {
    return core::fail(
        scanError(col, name,
                  fmt::format("converting driver.Value type {} (\"{}\") to a {}: invalid syntax",
                              typeName(type), shown, field)));
  }
  // Applies to all three source kinds: the text "3000000000" parses well as int64 but is refused
  // here for an int32 field.
  if (v < lo || v > hi) {
    return core::fail(scanError(
        col, name,
        fmt::format("converting driver.Value type {} (\"{}\") to a {}: value out of range",
                    typeName(type), shown, field)));
  }
  out = v;
  return core::ok();
}

}  // namespace

core::Status readInt64(const musicdb::Row& row, int col, const char* name, std::int64_t& out) {
  return readInteger(row, col, name, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), "int64", out);
}

core::Status readInt32(const musicdb::Row& row, int col, const char* name, std::int32_t& out) {
  std::int64_t v = 0;
  // The bounds are checked while the value is still 64 bits wide, so the narrowing below cannot
  // change it.
  auto st = readInteger(row, col, name, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), "int32", v);
  if (!st) return st;
  out = static_cast<std::int32_t>(v);
  return core::ok();
}

core::Status readReal(const musicdb::Row& row, int col, const char* name, double& out) {
  const int type = row.type(col);
  if (type == SQLITE_NULL)
    return core::fail(scanError(col, name, "converting NULL to float64 is unsupported"));
  // A whole number of seconds may be stored as an integer, so 180 is accepted and read as 180.0.
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    out = row.real(col);
    return core::ok();
  }
  const std::string_view s = row.textView(col);
  double d = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  // Trailing characters ("3.5s"), an empty text and a number too large for a double all get the
  // same invalid syntax message. Unlike the integer reader, this one steps over no leading plus,
  // so "+1.5" fails.
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size() || s.empty()) {
    return core::fail(scanError(
        col, name,
        fmt::format("converting driver.Value type {} (\"{}\") to a float64: invalid syntax",
                    typeName(type), s)));
  }
  out = d;
  return core::ok();
}

core::Status readText(const musicdb::Row& row, int col, const char* name, std::string& out) {
  if (row.type(col) == SQLITE_NULL)
    return core::fail(scanError(col, name, "converting NULL to string is unsupported"));
  // Only NULL is refused; the stored type is not looked at otherwise. The characters are copied,
  // so the field does not depend on the row afterwards.
  out.assign(row.textView(col));
  return core::ok();
}

// Stricter than the integer readers, which would take the text "1" or the fraction 1.0: only a
// stored integer passes here.
core::Status readBool(const musicdb::Row& row, int col, const char* name, bool& out) {
  const int type = row.type(col);
  if (type == SQLITE_INTEGER) {
    const std::int64_t v = row.int64(col);
    if (v == 0 || v == 1) {
      out = v == 1;
      return core::ok();
    }
    return core::fail(
        scanError(col, name, fmt::format("sql/driver: couldn't convert {} into type bool", v)));
  }
  if (type == SQLITE_NULL)
    return core::fail(scanError(col, name, "converting NULL to bool is unsupported"));
  // The boolean columns hold 0 or 1 and nothing else; a stored text or fraction is a fault of
  // whoever wrote it, not something to guess a truth value for.
  return core::fail(scanError(col, name,
                              fmt::format("sql/driver: couldn't convert \"{}\" ({}) into type bool",
                                          row.textView(col), typeName(type))));
}

// The index alone decides which value lands in which field; the name merely labels errors.
// Swapping two text columns in kTrackColumns without changing the indexes here would therefore
// fill the wrong fields without an error, so both lists must change together.
core::Status scan(const musicdb::Row& row, Track& t) {
  core::Status st;
  // Columns in SELECT order; the first failure ends the row.
  if (!(st = readInt64(row, 0, "id", t.ID))) return st;
  if (!(st = readText(row, 1, "path", t.Path))) return st;
  if (!(st = readText(row, 2, "filename", t.Filename))) return st;
  if (!(st = readText(row, 3, "title", t.Title))) return st;
  if (!(st = readText(row, 4, "artist", t.Artist))) return st;
  if (!(st = readText(row, 5, "album_artist", t.AlbumArtist))) return st;
  if (!(st = readText(row, 6, "album", t.Album))) return st;
  if (!(st = readText(row, 7, "genre", t.Genre))) return st;
  if (!(st = readInt32(row, 8, "year", t.Year))) return st;
  if (!(st = readInt32(row, 9, "track_number", t.TrackNumber))) return st;
  if (!(st = readInt32(row, 10, "disc_number", t.DiscNumber))) return st;
  if (!(st = readReal(row, 11, "duration", t.Duration))) return st;
  if (!(st = readText(row, 12, "codec", t.Codec))) return st;
  if (!(st = readInt64(row, 13, "bitrate", t.Bitrate))) return st;
  if (!(st = readInt32(row, 14, "sample_rate", t.SampleRate))) return st;
  if (!(st = readInt32(row, 15, "channels", t.Channels))) return st;
  if (!(st = readText(row, 16, "container", t.Container))) return st;
  if (!(st = readInt64(row, 17, "size", t.Size))) return st;
  if (!(st = readText(row, 18, "cover", t.Cover))) return st;
  if (!(st = readBool(row, 19, "favorite", t.Favorite))) return st;
  if (!(st = readInt32(row, 20, "play_count", t.PlayCount))) return st;
  // The last column's status is the result of the whole row, since every earlier failure has
  // already returned.
  return readReal(row, 21, "playback_position", t.PlaybackPosition);
}

}  // namespace musiclib
