#pragma once
// The bridge to the FFmpeg command-line tools: Probe reads an audio file's technical data and
// tags with ffprobe, ExtractCover writes its embedded picture as a JPEG with ffmpeg. These are
// the only places in the server that start another program.
//
// Thread contract: both functions keep no state and may be called from any thread; each blocks
// until its child process has ended.
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "musicmeta/report.hpp"

namespace musicmeta {

// The argument lists, exactly as the tools receive them (after the program name).
std::vector<std::string> probeArgs(const std::string& audioPath);
std::vector<std::string> coverArgs(const std::string& audioPath, const std::string& outPath);

// Probe runs `ffprobe` (program: a path, or a name looked up on PATH) on one file.
// Errors: a failed run is "ffprobe: <cause>: <trimmed output>", keeping the cause's kind
// (NotFound/Permission for a tool that cannot be started, Canceled when stop fired, Other for a
// bad exit); a report that does not decode is the decoder's Invalid error, unwrapped.
core::Result<ProbeResult> Probe(std::stop_token stop, const std::string& program,
                                const std::string& audioPath);

// ExtractCover runs `ffmpeg` to write the first video stream of audioPath (an embedded cover
// picture) to outPath as one JPEG frame at most 600 pixels wide. outPath's folder must exist;
// an existing file there is replaced. A file without a picture is a failure.
// Errors: "cover: <cause>: <trimmed output>", kinds as for Probe.
core::Status ExtractCover(std::stop_token stop, const std::string& program,
                          const std::string& audioPath, const std::string& outPath);

}  // namespace musicmeta
