#pragma once
// Converted streams: one audio file encoded by ffmpeg as it is listened to (Ogg Opus or MP3 at
// a fixed bit rate, from a start offset), for players that cannot play the stored file or
// want fewer bytes. The output goes to the client as the tool writes it (a piped body, see
// PipeBody in http.hpp): no worker is held while it streams, a slow client stalls the tool
// rather than filling memory, and a client that leaves ends the tool at once. Nothing is kept
// on disk; every request converts afresh.
//
// The one entry point, sendConverted, serves both the page's stream routes (?format=...) and
// any other interface that streams converted audio: the caller looks the file up and checks the
// request its own way, calls sendConverted, and on an error writes its own error reply (rep is
// then untouched).
//
//   musicweb::ConvertedStream s;
//   s.path = track.Path;
//   s.format = musicmeta::AudioFormat::MP3;
//   s.bitRate = 192;                // kbit/s, the nearest of 64/96/128/192/256/320 is used
//   s.offset = 30;                  // seconds
//   s.estimateContentLength = true; // Content-Length = (duration - offset) * rate / 8
//   s.duration = track.Duration;    // seconds, as the library knows it (0: unknown)
//   if (auto st = musicweb::sendConverted(app, req, rep, s); !st) {
//     if (st.error().isBusy()) ... // no conversion slot came free in time
//   }
//
// Thread contract: called on a worker (it may wait for a conversion slot and for the tool's
// first output); any number of calls run at once.
#include <string>

#include "core/error.hpp"
#include "musicmeta/convert.hpp"
#include "musicweb/app.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

struct ConvertedStream {
  std::string path;  // the audio file, as the library stores it
  musicmeta::AudioFormat format = musicmeta::AudioFormat::Opus;
  int bitRate = 128;  // kbit/s; the nearest of musicmeta::kConvertBitRates is used
  double offset = 0;  // seconds from the start of the file where the output begins
  // With an estimate the reply carries Content-Length (duration - offset) * bitRate / 8 bytes
  // and its body is exactly that long (cut, or filled up with zero bytes); without one, or
  // with no known duration, it has no length (chunked).
  bool estimateContentLength = false;
  double duration = 0;  // seconds, as the library knows it; 0 when unknown
};

// sendConverted fills rep with a converted stream of spec: 200, "Content-Type" "audio/ogg"
// (Opus) or "audio/mpeg" (MP3), "Accept-Ranges" "none", "Cache-Control" "no-store", and the
// piped body. It waits for a conversion slot (ConversionLimits of the App's Options: by
// default at most two per processor run, a request waits up to 10 s, at most 4 wait at once)
// and for the tool's first output, so a file the tool cannot read is an error here.
//
// Errors, with rep untouched:
//  - Invalid: offset is negative or not finite, or not before a known duration;
//  - NotFound: the file is missing or not a regular file;
//  - Busy "too many conversions": no slot came free within the wait;
//  - Canceled: the client left while it waited;
//  - Other: ffmpeg could not be started ("start ffmpeg: ...") or failed before its first output
//    ("ffmpeg: exit status 1: <its message>"); logged as "convert" (WARN) with the path.
core::Status sendConverted(App& app, const Request& req, Reply& rep, const ConvertedStream& spec);

// estimatedLength is the length sendConverted promises with an estimate: whole bytes of
// (duration - offset) seconds at bitRate kbit/s, 0 when offset is at or beyond duration.
std::uint64_t estimatedLength(double duration, double offset, int bitRate);

}  // namespace musicweb
