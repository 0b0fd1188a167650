#pragma once
// The in-process reader: FFmpeg's own libraries (libavformat, libavcodec, libswscale) read an
// audio file's technical data and tags and turn its embedded picture into a JPEG, without
// starting a tool. What it yields is what the tools yield: the probe builds the same RawProbe
// that ffprobe's JSON report decodes to (the same fields, printed and read the way the tool
// prints them), and the cover follows ffmpeg's "-map 0:v:0 -frames:v 1 -vf
// scale='min(600,iw)':-2" (the first video stream, one frame, at most 600 pixels wide, never
// enlarged, its height rounded to an even number).
//
// This file and libav.cpp are the only places that touch the FFmpeg C API.
//
// Thread contract: the functions keep no shared state (each call opens its own contexts) and
// may run on several threads at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "musicmeta/report.hpp"

namespace musicmeta {

// readReport opens path and reads its report: the container's name, duration, bit rate and
// tags, and every stream's type, codec, sample rate, channels, picture size and tags. Only the
// tag keys the library reads are kept (see keptTag).
// Errors: "ffprobe: <path>: <reason>" (Other) for a file the libraries cannot read; Canceled
// (wrapped the same way) when stop fired; "ffprobe: time limit of N s exceeded: " when reading
// took longer than limit.
core::Result<RawProbe> readReport(std::stop_token stop, const std::string& path,
                                  std::chrono::milliseconds limit);

// readCover decodes one frame of the first video stream of path, scales it as described above
// and returns it as JPEG bytes. A picture above kMaxPicturePixels is refused before it is
// decoded.
// Errors: "cover: <reason>" (Other; NotFound for a file without a video stream), Canceled and
// the time limit as for readReport.
core::Result<std::string> readCover(std::stop_token stop, const std::string& path,
                                    std::chrono::milliseconds limit);

// The width readCover makes covers at most.
inline constexpr int kCoverWidth = 600;

// shrinkCover decodes the picture at path (a stored cover, or any file readCover reads) the
// way readCover does and, when it is wider than width, returns it scaled down to width (the
// height in proportion, rounded to an even number) as JPEG bytes. A picture no wider than
// width is not encoded again: the result is then empty, and the file serves as it is.
// Errors: as readCover's; Invalid for a width below 1, and "cover: picture of unusable
// proportions" when width leaves no height.
core::Result<std::optional<std::string>> shrinkCover(std::stop_token stop, const std::string& path,
                                                     int width, std::chrono::milliseconds limit);

}  // namespace musicmeta
