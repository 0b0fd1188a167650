#pragma once
// The records of the online metadata service and the decoding of the two outside replies (the
// MusicBrainz release-group search and the Cover Art Archive listing), plus the JSON form of a
// result list that the cache stores and the search route sends.
//
// Pure logic: no I/O, and deliberately no core::Result here. libstdc++ 12 offers std::expected
// only to g++, and the fuzz target for these decoders is built with clang; a decode therefore
// reports through Decoded<T> (a value and an error text).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace core {
class JsonWriter;
}

namespace musicmetadata {

// One MusicBrainz release group, as the search hands it to the page and the page sends it back.
// The JSON keys are the field names, in this order.
struct Result {
  std::string ID;
  std::string Title;
  std::string Artist;       // name of the first artist credit, "" when there is none
  std::string Date;         // first release date as the service gives it, possibly ""
  std::string PrimaryType;  // "Album", "Single", ... possibly ""
  std::int64_t Score = 0;   // the service's match score

  bool operator==(const Result&) const = default;
};

// One image of a Cover Art Archive listing; other members of the reply are not read.
struct CoverImage {
  bool front = false;
  std::string image;                              // URL of the full image
  std::map<std::string, std::string> thumbnails;  // size name ("250", "500", ...) -> URL
};

struct CoverListing {
  std::vector<CoverImage> images;
};

// A decoded value, or the decoder's error text (non-empty exactly when decoding failed).
template <class T>
struct Decoded {
  T value{};
  std::string error;
  explicit operator bool() const { return error.empty(); }
};

// decodeReleaseGroups reads the first JSON value of body as a release-group search reply:
// an object whose "release-groups" array holds objects with "id", "title",
// "first-release-date", "primary-type", "score" and "artist-credit" (of whose elements only
// "name" is read). Missing members and null leave the field empty or 0; a member of the wrong
// type, malformed JSON or a body that ends inside the value are errors. Text after the first
// value is not looked at.
Decoded<std::vector<Result>> decodeReleaseGroups(std::string_view body);

// decodeCoverListing reads the first JSON value of body as a cover listing: an object whose
// "images" array holds objects with "front" (boolean), "image" (text) and "thumbnails" (object
// of texts). Same rules as above.
Decoded<CoverListing> decodeCoverListing(std::string_view body);

// frontImageURL picks the cover: the first image marked front (later ones are not looked at),
// its "500" thumbnail when present and non-empty, else its full image. "" when no image is
// marked front or the chosen URL is empty.
std::string frontImageURL(const CoverListing& listing);

// writeResult writes one result as a JSON object with the keys "ID", "Title", "Artist",
// "Date", "PrimaryType", "Score" in that order.
void writeResult(core::JsonWriter& w, const Result& r);
// encodeResults gives the JSON array of a list ("[]" when empty).
std::string encodeResults(const std::vector<Result>& results);
// decodeResults reads what encodeResults wrote (the cache payload): a JSON array of result
// objects. Anything else is an error, so an unreadable cache entry counts as a miss.
Decoded<std::vector<Result>> decodeResults(std::string_view payload);

}  // namespace musicmetadata
