#pragma once
// The media routes: the audio of a track or an audiobook chapter, sent from its file with byte
// ranges, and their cover images. Only files whose paths the database holds are opened; the id
// in the path is parsed as a number and never becomes part of a file name.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "musiclib/records.hpp"
#include "musicweb/app.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

// track looks up the track named by the path parameter "id". When the id does not parse or
// names no track (or the lookup fails), it answers 404 "404 page not found" and returns
// nothing; the caller then does nothing more.
std::optional<musiclib::Track> track(App& app, const Request& req, Reply& rep);
// audiobookChapter does the same for an audiobook chapter.
std::optional<musiclib::Chapter> audiobookChapter(App& app, const Request& req, Reply& rep);

// audioMIME maps a stored container name (letter case ignored, whole name) to a Content-Type:
// mp3 audio/mpeg; ogg and opus audio/ogg; wav audio/wav; flac audio/flac; mov (the MP4
// family) audio/mp4; anything else application/octet-stream.
std::string_view audioMIME(std::string_view container);

// sendAudio answers with the audio file at path (a path the database holds) through the
// content responder: 404 when it cannot be opened or is no regular file, the container's
// Content-Type and "Accept-Ranges: bytes" otherwise. sendCover does the same for a cover file
// (404 for an empty path), cacheable for a day.
void sendAudio(const Request& req, Reply& rep, const std::string& path,
               std::string_view container);
void sendCover(const Request& req, Reply& rep, const std::string& path);
// sendScaledCover answers as sendCover, but with the cover scaled down to width pixels (the
// height in proportion) when it is wider: a JPEG made at request time on the calling worker,
// with the file's Last-Modified, cacheable for a day, and sent whole (no ranges). A cover no
// wider than width, a picture the libraries cannot read or that takes longer than
// kScaleTimeLimit, and a request that finds kMaxScalings scalings running already all get the
// stored file through sendCover: scaling never turns a cover into an error.
inline constexpr int kMaxScalings = 2;
inline constexpr std::chrono::milliseconds kScaleTimeLimit{2000};
void sendScaledCover(const Request& req, Reply& rep, const std::string& path, int width);

// GET /stream/{id} and GET /audiobook-stream/{id}: the stored file with byte ranges. With
// "?format=opus" (or "mp3") the file is converted as it is sent instead (128 kbit/s, see
// converted.hpp), from "t" seconds on when given ("&t=12.5"). A format other than those two
// or a t that is not decimal seconds from 0 is answered 400, a t at or beyond the stored
// duration 416, no conversion slot within the wait 503 (German messages).
void stream(App& app, Request& req, Reply& rep);
void audiobookStream(App& app, Request& req, Reply& rep);
// GET /cover/{id} and GET /audiobook-cover/{id}: cacheable for a day.
void cover(App& app, Request& req, Reply& rep);
void audiobookCover(App& app, Request& req, Reply& rep);

}  // namespace musicweb
