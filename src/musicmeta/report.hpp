#pragma once
// The ffprobe report and what the library keeps of it. Pure logic, no I/O: the text printed by
// "ffprobe -show_format -show_streams -of json" goes in, a ProbeResult comes out.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace musicmeta {

using Tags = std::map<std::string, std::string>;

// rawProbe: the report as decoded. Only the fields the library reads are kept.
struct RawStream {
  std::string CodecType;   // "codec_type"
  std::string CodecName;   // "codec_name"
  std::string SampleRate;  // "sample_rate" (a decimal integer as text)
  std::int64_t Channels = 0;  // "channels" (a JSON number)
  std::int64_t Width = 0;     // "width" (a JSON number; pictures and video only)
  std::int64_t Height = 0;    // "height"
  Tags tags;                  // "tags": the first audio stream's fill keys the format lacks
};

struct RawFormat {
  std::string FormatName;  // "format_name": comma-separated container names
  std::string Duration;    // "duration": seconds as decimal text
  std::string BitRate;     // "bit_rate": bits per second as decimal text
  Tags tags;               // "tags"
};

// One chapter mark of the file ("chapters", printed with -show_chapters).
struct RawChapter {
  std::string StartTime;  // "start_time": seconds as decimal text
  Tags tags;              // "tags": the mark's "title"
};

struct RawProbe {
  RawFormat Format;                  // "format"
  std::vector<RawStream> Streams;    // "streams"
  std::vector<RawChapter> Chapters;  // "chapters"
};

// A chapter mark inside one file: where it starts (seconds) and its title.
struct ChapterMark {
  double Start = 0;
  std::string Title;

  bool operator==(const ChapterMark&) const = default;
};

// The marks kept of one file, and the longest mark title kept (longer ones are cut).
inline constexpr std::size_t kMaxChapterMarks = 2000;
inline constexpr std::size_t kMaxMarkTitle = 1024;

// The technical data and tags of one audio file.
struct ProbeResult {
  std::string Title;
  std::string Artist;
  std::string AlbumArtist;
  std::string Album;
  std::string Genre;
  std::string Codec;
  std::string Container;
  std::int64_t Year = 0;
  std::int64_t TrackNumber = 0;
  std::int64_t DiscNumber = 0;
  std::int64_t SampleRate = 0;
  std::int64_t Channels = 0;
  double Duration = 0;
  std::int64_t Bitrate = 0;
  // The file's chapter marks in the order of their start, when it has more than one.
  std::vector<ChapterMark> Marks;

  bool operator==(const ProbeResult&) const = default;
};

// Bounds against hostile files: a picture with more pixels than this is not decoded (a cover
// of 8000 x 5000 is still taken), and a tag value longer than this is treated as absent (the
// file's other data is stored as usual).
inline constexpr std::int64_t kMaxPicturePixels = 40'000'000;
inline constexpr std::size_t kMaxTagValue = 64u << 10;

// decodeReport reads the whole text as one JSON document, leniently in the usual way: object
// keys match fields regardless of letter case, unknown keys are ignored, a missing key or null
// leaves its field empty. A value of the wrong JSON kind (a number where text belongs, text for
// "channels", a fraction for "channels") fails the whole decode.
// Errors: Invalid "json: ..." for bad syntax, trailing data or a value of the wrong kind.
core::Result<RawProbe> decodeReport(std::string_view text);

// fromReport turns a decoded report into the result: tags from the format (keys lower-cased),
// and for each key the format lacks the first audio stream's value (Ogg Vorbis and Opus carry
// their comments on the stream); values above kMaxTagValue count as absent. The container up
// to its first ',', the first stream whose codec_type is exactly "audio" for codec, sample
// rate and channels; the chapter marks (marksOf). Numbers that do not read give 0; never fails.
ProbeResult fromReport(const RawProbe& raw);

// keptTag tells whether a tag key (any letter case) is one that fromReport reads; the
// in-process reader keeps only those.
bool keptTag(std::string_view key);

// A picture to extract: the first video stream (an attached cover picture), as the cover
// extraction selects it. present is false without one; pixels is its width times height as
// reported (0 when the report does not say).
struct PictureInfo {
  bool present = false;
  std::int64_t pixels = 0;
};
PictureInfo pictureOf(const RawProbe& raw);

// marksOf keeps the chapters of a report as marks: at most kMaxChapterMarks, sorted by start,
// a start that does not read counted as 0, titles cut at kMaxMarkTitle bytes (on a character
// boundary) and an untitled mark named "Kapitel N" by its place among them. A file with a
// single chapter has no marks.
std::vector<ChapterMark> marksOf(const std::vector<RawChapter>& chapters);

// parseReport is decodeReport followed by fromReport.
core::Result<ProbeResult> parseReport(std::string_view text);

// leadingInt reads the number at the start of a tag value such as "3/12", "2019-05-01" or
// "CD2": only the part before the first '/' counts; non-digits before the first non-zero value
// are skipped, the first non-digit after it ends the number. Never negative; saturates instead
// of overflowing.
std::int64_t leadingInt(std::string_view s);

// lowerTags returns a copy of tags with Unicode lower-cased keys. When two keys fold to the same
// text, the one that sorts last in the original map wins.
Tags lowerTags(const Tags& tags);

// first returns the first non-empty text, or empty text.
std::string first(std::initializer_list<std::string_view> values);

}  // namespace musicmeta
