#pragma once
// The library JSON interface: favourites, listening positions and playlists. Each change is one
// SQL statement with bound parameters on the shared database; successes answer {"ok":true}
// (or the reply a route names), failures the plain-text error reply.
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "musicweb/app.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

// Bytes of a progress body that are looked at; a body cut off there is invalid JSON.
inline constexpr std::size_t kProgressBodyLimit = 4096;

// The largest listening position taken at all, in seconds (a week): no file is longer.
inline constexpr double kMaxPosition = 7 * 24 * 3600.0;

// Bytes of a playlist edit's JSON body that are looked at: room for the longest name taken in
// four-byte characters, escaped; anything longer is refused as invalid JSON.
inline constexpr std::size_t kPlaylistBodyLimit = 16 << 10;

// validPosition tells whether a reported position can be one of a file of that duration
// (seconds, 0 when unknown): a finite number from 0 to kMaxPosition, and no more than a
// margin beyond the duration when it is known.
bool validPosition(double position, double duration);

// playlistParam parses the path parameter name ("id" or "track") as a signed 64-bit decimal
// integer. Error: Invalid, naming the text.
core::Result<std::int64_t> playlistParam(const Request& req, std::string_view name);

// POST /api/tracks/{id}/favorite: flips the favourite mark.
void favorite(App& app, Request& req, Reply& rep);
// PUT /api/tracks/{id}/progress, body {"position":s,"completed":b}. A position that
// validPosition refuses is answered 400 "invalid position" and nothing is stored.
void progress(App& app, Request& req, Reply& rep);
// PUT /api/audiobook-chapters/{id}/progress, same body, plus "reset":true to clear the
// completed mark; without it a report never clears the mark (completed only grows).
void audiobookProgress(App& app, Request& req, Reply& rep);
// GET /api/playlists: the list of playlists.
void listPlaylists(App& app, Request& req, Reply& rep);
// POST /api/playlists, form field "name" (URL-encoded or multipart): 201 {"id":N}.
void createPlaylist(App& app, Request& req, Reply& rep);
// POST /api/playlists/{id}/tracks, form field "track_id": appends the track. The reply is
// {"ok":true,"added":B}: added is false when the playlist held the track already.
void addPlaylistTrack(App& app, Request& req, Reply& rep);
// PUT /api/playlists/{id}, JSON {"name":"..."}: renames the playlist. 400 with "invalid JSON",
// "playlist name is required" or "playlist name is too long"; 404 "playlist not found".
void renamePlaylist(App& app, Request& req, Reply& rep);
// PUT /api/playlists/{id}/tracks/{track}/position, JSON {"position":N}: moves the track to
// place N (0 is the first, past the end is the last). 400 "invalid JSON" or "invalid position"
// (negative, or not an integer); 404 "track not in playlist".
void movePlaylistTrack(App& app, Request& req, Reply& rep);
// DELETE /api/playlists/{id}/tracks/{track}.
void removePlaylistTrack(App& app, Request& req, Reply& rep);
// DELETE /api/playlists/{id}.
void deletePlaylist(App& app, Request& req, Reply& rep);

}  // namespace musicweb
