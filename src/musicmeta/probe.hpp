#pragma once
// The bridge to FFmpeg: Probe reads an audio file's technical data and tags with ffprobe,
// ExtractCover writes its embedded picture as a JPEG with ffmpeg; these are the only places in
// the server that start another program. ProbeMedia and CoverPicture are what the scanner
// calls: with the configured program left at its default name ("ffprobe", "ffmpeg") they read
// the file in-process with FFmpeg's libraries (libav.hpp), which yields the same result without
// a process start of 150 ms per file; with any other program configured they run that program.
//
// Thread contract: every function keeps no state and may be called from any thread; each blocks
// until its child process (or its read) has ended.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "musicmeta/report.hpp"

namespace musicmeta {

// How long one tool run may take before its process group is killed and the run fails with
// "time limit of N s exceeded". A probe reads a few kilobytes; an extraction decodes one
// picture. Both finish in well under a second on any file seen so far, so these limits only
// cut off a tool that hangs (a stalled network share, a file that sends the tool in circles).
struct ToolLimits {
  std::chrono::milliseconds probe{std::chrono::seconds(60)};
  std::chrono::milliseconds cover{std::chrono::seconds(120)};
};

// The argument lists, exactly as the tools receive them (after the program name).
std::vector<std::string> probeArgs(const std::string& audioPath);
std::vector<std::string> coverArgs(const std::string& audioPath, const std::string& outPath);

// Probe runs `ffprobe` (program: a path, or a name looked up on PATH) on one file.
// Errors: a failed run is "ffprobe: <cause>: <trimmed output>", keeping the cause's kind
// (NotFound/Permission for a tool that cannot be started, Canceled when stop fired, Other for a
// bad exit or a run past limit); a report that does not decode is the decoder's Invalid error,
// unwrapped.
core::Result<ProbeResult> Probe(std::stop_token stop, const std::string& program,
                                const std::string& audioPath,
                                std::chrono::milliseconds limit = ToolLimits{}.probe);

// ExtractCover runs `ffmpeg` to write the first video stream of audioPath (an embedded cover
// picture) to outPath as one JPEG frame at most 600 pixels wide. outPath's folder must exist;
// an existing file there is replaced. A file without a picture is a failure.
// Errors: "cover: <cause>: <trimmed output>", kinds as for Probe.
core::Status ExtractCover(std::stop_token stop, const std::string& program,
                          const std::string& audioPath, const std::string& outPath,
                          std::chrono::milliseconds limit = ToolLimits{}.cover);

// inProcessProbe / inProcessCover tell whether a configured program selects the in-process
// reader: only the default names do. A path, even to the same tools, runs that program.
bool inProcessProbe(const std::string& program);
bool inProcessCover(const std::string& program);

// Media is what the scanner learns from a probe: the result, and whether the file has a
// picture to extract (so that a file without one costs no extraction attempt).
struct Media {
  ProbeResult info;
  PictureInfo picture;
};

// ProbeMedia probes audioPath in-process (inProcessProbe(program)) or with the program.
// Errors: Probe's; in-process, "ffprobe: <path>: <reason>" for a file that cannot be read, and
// the time limit and cancellation in the same form as the tool's.
core::Result<Media> ProbeMedia(std::stop_token stop, const std::string& program,
                               const std::string& audioPath,
                               std::chrono::milliseconds limit = ToolLimits{}.probe);

// CoverPicture makes the cover JPEG of audioPath in-process and returns its bytes (the tool
// writes a file instead; see ExtractCover).
// Errors: "cover: <reason>"; see readCover.
core::Result<std::string> CoverPicture(std::stop_token stop, const std::string& audioPath,
                                       std::chrono::milliseconds limit = ToolLimits{}.cover);

}  // namespace musicmeta
