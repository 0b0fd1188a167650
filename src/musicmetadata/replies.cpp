/*
 * Turns JSON text into plain records and back, picking the cover URL on the way. Each decoder
 * parses the text into a JSON tree, checks the top level, then walks the array with the member
 * readers, which copy into the records and write the first problem into the shared error text.
 * That text alone decides success, so it must be empty at the start and a failing reader must fill
 * it. A failed decode hands back no partial list. The encoder and decodeResults form a pair that
 * has to agree on its keys.
 */
#include "musicmetadata/replies.hpp"

#include <boost/json.hpp>

#include "core/json.hpp"

namespace musicmetadata {
namespace json = boost::json;

namespace {

// Reads the first JSON value of text. A body cut short (the size limit of a reply, for one)
// ends inside the value and is an error; whatever follows a complete value is ignored.
Decoded<json::value> parseFirst(std::string_view text) {
  Decoded<json::value> out;
  json::parser p;
  boost::system::error_code ec;
  // This parser expects the complete value in one call, so input that is empty or ends early sets
  // ec here. The check below must come before release(), which throws when no complete value was
  // parsed.
  p.write_some(text.data(), text.size(), ec);
  if (ec) {
    out.error = "invalid JSON: " + ec.message();
    return out;
  }
  out.value = p.release();
  return out;
}

// For a bad array element the callers pass the name of the enclosing array, so the message points
// at the list and not at the element's position.
std::string typeError(std::string_view member, std::string_view want) {
  return "invalid JSON: \"" + std::string(member) + "\" is not " + std::string(want);
}

// The member readers leave the target untouched for a missing member or null, and report a
// value of another type.
bool readString(const json::object& o, std::string_view key, std::string& out, std::string& error) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) {
    error = typeError(key, "a string");
    return false;
  }
  // Copying by length keeps a NUL inside the text, which a copy from a C string would cut off.
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

bool readInt(const json::object& o, std::string_view key, std::int64_t& out, std::string& error) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // The range check stops a large unsigned number from wrapping to a negative one:
  // 9223372036854775807 is accepted, 9223372036854775808 is an error. A number held as a double,
  // such as 95.0, is refused too.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return true;
  }
  error = typeError(key, "an integer");
  return false;
}

bool readBool(const json::object& o, std::string_view key, bool& out, std::string& error) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) {
    error = typeError(key, "a boolean");
    return false;
  }
  out = v->get_bool();
  return true;
}

// Returns the array under key, or nullptr for a missing member or null; sets error for
// another type.
const json::array* arrayMember(const json::object& o, std::string_view key, std::string& error) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    error = typeError(key, "an array");
    return nullptr;
  }
  return &v->get_array();
}

// The top level of both replies: an object (null reads as an empty reply).
const json::object* topObject(const json::value& v, std::string& error) {
  if (v.is_object()) return &v.get_object();
  if (!v.is_null()) error = "invalid JSON: the reply is not an object";
  return nullptr;
}

bool readReleaseGroup(const json::value& v, Result& r, std::string& error) {
  // A null element succeeds with r untouched, so the decoded list still gets an entry with empty
  // fields.
  if (v.is_null()) return true;
  if (!v.is_object()) {
    error = typeError("release-groups", "an array of objects");
    return false;
  }
  const json::object& o = v.get_object();
  if (!readString(o, "id", r.ID, error) || !readString(o, "title", r.Title, error) ||
      !readString(o, "first-release-date", r.Date, error) ||
      !readString(o, "primary-type", r.PrimaryType, error) ||
      !readInt(o, "score", r.Score, error)) {
    return false;
  }
  const json::array* credits = arrayMember(o, "artist-credit", error);
  // This test relies on error being empty on entry; it separates a wrongly typed "artist-credit"
  // from a missing one, which is fine.
  if (!error.empty()) return false;
  if (!credits) return true;
  // Every credit must have the right shape; only the first one's name is kept.
  for (std::size_t i = 0; i < credits->size(); ++i) {
    const json::value& c = (*credits)[i];
    if (c.is_null()) continue;
    if (!c.is_object()) {
      error = typeError("artist-credit", "an array of objects");
      return false;
    }
    std::string name;
    if (!readString(c.get_object(), "name", name, error)) return false;
    // The index counts null elements too: for [null, {"name":"X"}] the artist stays empty, because
    // X sits at index 1.
    if (i == 0) r.Artist = std::move(name);
  }
  return true;
}

bool readImage(const json::value& v, CoverImage& img, std::string& error) {
  // A null element leaves front false, so frontImageURL passes over it.
  if (v.is_null()) return true;
  if (!v.is_object()) {
    error = typeError("images", "an array of objects");
    return false;
  }
  const json::object& o = v.get_object();
  if (!readBool(o, "front", img.front, error) || !readString(o, "image", img.image, error)) {
    return false;
  }
  const json::value* t = o.if_contains("thumbnails");
  if (!t || t->is_null()) return true;
  if (!t->is_object()) {
    error = typeError("thumbnails", "an object");
    return false;
  }
  for (const auto& member : t->get_object()) {
    std::string url;
    if (!member.value().is_null()) {
      if (!member.value().is_string()) {
        error = typeError("thumbnails", "an object of strings");
        return false;
      }
      url.assign(member.value().get_string().data(), member.value().get_string().size());
    }
    // A null URL is stored as an empty text under its size name; frontImageURL treats that like a
    // missing thumbnail.
    img.thumbnails[std::string(member.key())] = std::move(url);
  }
  return true;
}

}  // namespace

Decoded<std::vector<Result>> decodeReleaseGroups(std::string_view body) {
  Decoded<std::vector<Result>> out;
  auto parsed = parseFirst(body);
  if (!parsed) {
    out.error = std::move(parsed.error);
    return out;
  }
  // top and groups point into parsed.value, so parsed has to outlive the loop. A null reply or one
  // without "release-groups" returns here with an empty error, which callers see as a successful
  // search with no results.
  const json::object* top = topObject(parsed.value, out.error);
  if (!top) return out;
  const json::array* groups = arrayMember(*top, "release-groups", out.error);
  if (!groups) return out;
  out.value.reserve(groups->size());
  for (const json::value& g : *groups) {
    Result r;
    if (!readReleaseGroup(g, r, out.error)) {
      // Earlier elements may already be in the list; clearing it keeps a failed decode from
      // looking like a short result.
      out.value.clear();
      return out;
    }
    out.value.push_back(std::move(r));
  }
  return out;
}

Decoded<CoverListing> decodeCoverListing(std::string_view body) {
  Decoded<CoverListing> out;
  auto parsed = parseFirst(body);
  if (!parsed) {
    out.error = std::move(parsed.error);
    return out;
  }
  const json::object* top = topObject(parsed.value, out.error);
  if (!top) return out;
  const json::array* images = arrayMember(*top, "images", out.error);
  if (!images) return out;
  for (const json::value& v : *images) {
    CoverImage img;
    if (!readImage(v, img, out.error)) {
      out.value.images.clear();
      return out;
    }
    out.value.images.push_back(std::move(img));
  }
  return out;
}

std::string frontImageURL(const CoverListing& listing) {
  for (const CoverImage& img : listing.images) {
    if (!img.front) continue;
    auto it = img.thumbnails.find("500");
    // With {"500": ""} the search falls through to the full image. Either way the first front
    // image ends the loop, even when its URL is empty.
    if (it != img.thumbnails.end() && !it->second.empty()) return it->second;
    return img.image;
  }
  return "";
}

// These keys are also the ones decodeResults looks up. Renaming one here alone would not fail the
// decode, since a missing member is allowed; the field would silently come back empty or 0.
void writeResult(core::JsonWriter& w, const Result& r) {
  w.beginObject();
  w.field("ID", r.ID);
  w.field("Title", r.Title);
  w.field("Artist", r.Artist);
  w.field("Date", r.Date);
  w.field("PrimaryType", r.PrimaryType);
  w.field("Score", r.Score);
  w.endObject();
}

std::string encodeResults(const std::vector<Result>& results) {
  core::JsonWriter w;
  core::writeArray(w, results, [](core::JsonWriter& jw, const Result& r) { writeResult(jw, r); });
  return w.take();
}

Decoded<std::vector<Result>> decodeResults(std::string_view payload) {
  Decoded<std::vector<Result>> out;
  auto parsed = parseFirst(payload);
  if (!parsed) {
    out.error = std::move(parsed.error);
    return out;
  }
  // Stricter than the reply decoders: a null payload or a null element is an error here, because
  // encodeResults writes neither.
  if (!parsed.value.is_array()) {
    out.error = "invalid JSON: the payload is not an array";
    return out;
  }
  for (const json::value& v : parsed.value.get_array()) {
    if (!v.is_object()) {
      out.error = "invalid JSON: a cached result is not an object";
      out.value.clear();
      return out;
    }
    // The capitalized keys are the cache's own form, not the service's "id" and "title", so
    // readReleaseGroup cannot be reused for these objects.
    const json::object& o = v.get_object();
    Result r;
    if (!readString(o, "ID", r.ID, out.error) || !readString(o, "Title", r.Title, out.error) ||
        !readString(o, "Artist", r.Artist, out.error) ||
        !readString(o, "Date", r.Date, out.error) ||
        !readString(o, "PrimaryType", r.PrimaryType, out.error) ||
        !readInt(o, "Score", r.Score, out.error)) {
      out.value.clear();
      return out;
    }
    out.value.push_back(std::move(r));
  }
  return out;
}

}  // namespace musicmetadata
