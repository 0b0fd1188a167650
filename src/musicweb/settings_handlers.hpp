#pragma once
// The settings form, scan control and FFmpeg installation routes.
//
// Thread contract: the handlers run concurrently on the one App. cfg is read and changed only
// under cfgMu; the install state only under installMu, taken before cfgMu where both are
// needed. A scan and an installation each run on a detached thread of their own under a stop
// token that never fires: neither ends because a client went away, and nothing waits for them
// at shutdown. A scan thread touches only the scanner and its own copy of the logger; the
// installation thread uses the App until it releases installMu for the last time.
#include <string>
#include <string_view>
#include <vector>

#include "musicweb/http.hpp"

namespace musicweb {

struct App;

// splitLines breaks text at every CR and LF (a run of them is one break), trims Unicode white
// space off each piece and keeps the non-empty pieces in order. Blank text gives no pieces.
std::vector<std::string> splitLines(std::string_view text);

// saveSettings answers POST "/settings". From the form (body first, then the query string):
// "libraries" and "audiobook_libraries" always replace the folder lists (through splitLines;
// absent means empty); "listen_address" replaces its setting when not empty, as sent. The tool
// paths are not taken from a request at all ("ffmpeg_path" and "ffprobe_path" are ignored):
// they change in the configuration file only. The values are checked first (checkSettings):
// a refused one is answered 400 with a German message naming the field, and nothing changes.
// The whole configuration is then saved and handed to the scanner, and the reply is 303 to
// "/settings?saved=1". A form that cannot be read (too large, broken multipart) is refused with
// its 413/400 and changes nothing. A failed save answers 500 with the error text; the App's
// copy keeps the new values (the page shows what was typed) while the file and the scanner
// keep the old ones.
void saveSettings(App& app, Request& req, Reply& rep);

// scanNow answers POST "/api/scan": 409 "scan läuft bereits" while a scan runs, otherwise it
// starts a scan on a background thread and answers {"started":true} as soon as the scan shows
// in the scan status (or has already ended). A scan that fails is logged as "scan" at WARN.
void scanNow(App& app, Request& req, Reply& rep);

// installFFmpeg answers POST "/api/ffmpeg/install": 409 {"error":"installation already
// running"} while an installation runs, otherwise it resets the install state to a run in
// phase "starting", starts the installation on a background thread and answers 202
// {"started":true}.
void installFFmpeg(App& app, Request& req, Reply& rep);

// ffmpegStatus answers GET "/api/ffmpeg/status" with the install state: "error", "installed",
// "installing", "progress" in this order.
void ffmpegStatus(App& app, Request& req, Reply& rep);

}  // namespace musicweb
