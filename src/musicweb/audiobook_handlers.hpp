#pragma once
// The audiobook routes of the player: a book's playback speed, shared by every device, and
// marking a whole book as heard or new again. Books are named by their folder path, as the
// page carries it; a path that no chapter has is answered 404 and nothing is stored.
#include "musicweb/app.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

// The speeds a book may be played at.
inline constexpr double kMinSpeed = 0.5;
inline constexpr double kMaxSpeed = 3.0;

// clampSpeed brings a stored speed into the range (1 for a value that is not a number), so a
// hand-edited database cannot hand the player a rate it refuses.
double clampSpeed(double speed);

// GET /api/audiobooks/speed?book=PATH: {"speed":S}, 1 when none is stored.
void audiobookSpeed(App& app, Request& req, Reply& rep);
// PUT /api/audiobooks/speed, body {"book":PATH,"speed":S}: {"ok":true}. A speed that is not a
// number from kMinSpeed to kMaxSpeed is answered 400 with a German message.
void setAudiobookSpeed(App& app, Request& req, Reply& rep);
// PUT /api/audiobooks/heard, body {"book":PATH,"heard":B}: marks every chapter of the book as
// completed, or (false) clears the marks and positions: {"ok":true}.
void markAudiobookHeard(App& app, Request& req, Reply& rep);

}  // namespace musicweb
