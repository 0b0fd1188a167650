#pragma once
// The metadata interface of the album page: search MusicBrainz for an album and apply a chosen
// result (title, album artist, year and front cover) to the album's tracks.
#include <cstddef>

#include "core/error.hpp"
#include "musicmetadata/replies.hpp"
#include "musicweb/app.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

// Bytes of an apply body that are looked at; a body cut off there is invalid JSON.
inline constexpr std::size_t kApplyBodyLimit = 32768;

// The apply body: {"album": ..., "artist": ..., "result": {"ID": ..., "Title": ..., ...}}.
struct ApplyRequest {
  std::string Album;
  std::string Artist;
  musicmetadata::Result Result;
};

// decodeApplyRequest reads the apply body by the rules of every JSON request body (first value
// within the limit, keys matched without regard to case, missing members left empty, wrong
// types refused), the nested result object included. Error: Invalid, for the log only.
core::Result<ApplyRequest> decodeApplyRequest(std::string_view body);

// GET /api/musicbrainz/search?album=...&artist=...: the result list as JSON ([] for no hit);
// any failure, an empty album included, is 502 with the error text.
void musicbrainzSearch(App& app, Request& req, Reply& rep);
// POST /api/musicbrainz/apply: {"ok":true}; 400 "invalid JSON" for a body that does not
// decode; 500 with the error text when applying fails.
void musicbrainzApply(App& app, Request& req, Reply& rep);

}  // namespace musicweb
