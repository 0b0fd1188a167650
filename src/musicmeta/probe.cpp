/*
 * Builds the command lines for the two external tools, runs them through runProgram and turns what
 * they print into results or errors. A probe first becomes a RawProbe, either decoded from the
 * tool's JSON or filled by the in-process reader, and from there both routes share fromReport and
 * pictureOf. A cover comes back as bytes from the in-process reader or is written to a file by the
 * tool.
 */
#include "musicmeta/probe.hpp"

#include <string_view>

#include "core/unicode.hpp"
#include "musicmeta/libav.hpp"
#include "musicmeta/subprocess.hpp"

namespace musicmeta {

std::vector<std::string> probeArgs(const std::string& audioPath) {
  // runProgram captures stdout and stderr in one pipe, so "-v error" keeps routine log lines from
  // mixing into the JSON. The path is its own argv entry and no shell sees it, so spaces and
  // quotes in it need no escaping.
  return {"-v", "error", "-show_format", "-show_streams", "-show_chapters", "-of", "json", audioPath};
}

// "0:v:0" is the first video stream, the same one pictureOf describes. A 1200 x 900 picture
// becomes 600 x 450, and one 300 wide stays 300 wide.
std::vector<std::string> coverArgs(const std::string& audioPath, const std::string& outPath) {
  // The filter is one argument, quotes included: they keep the comma inside min() from being
  // read as a filter separator. The width never grows; -2 keeps the height even.
  return {"-y",        "-v", "error", "-i",  audioPath, "-map", "0:v:0", "-frames:v",
          "1",         "-vf", "scale='min(600,iw)':-2", outPath};
}

namespace {

// Call this only for a failed run, since it reads the error out of status.
core::Error toolError(const RunResult& run, std::string_view prefix) {
  std::string_view text = core::trimSpace(run.output);
  return run.status.error().wrap(prefix, ": " + std::string(text));
}

// probeReport runs the tool and decodes its report.
core::Result<RawProbe> probeReport(std::stop_token stop, const std::string& program,
                                   const std::string& audioPath, std::chrono::milliseconds limit) {
  RunResult run =
      runProgram(std::move(stop), program, probeArgs(audioPath), kMaxProgramOutput, limit);
  // A failed run can leave partial JSON in output, so status is tested before anything is decoded.
  if (!run.status) return core::fail(toolError(run, "ffprobe: "));
  return decodeReport(run.output);
}

}  // namespace

core::Result<ProbeResult> Probe(std::stop_token stop, const std::string& program,
                                const std::string& audioPath, std::chrono::milliseconds limit) {
  auto raw = probeReport(std::move(stop), program, audioPath, limit);
  if (!raw) return core::fail(raw.error());
  return fromReport(*raw);
}

bool inProcessProbe(const std::string& program) { return program == "ffprobe"; }
bool inProcessCover(const std::string& program) { return program == "ffmpeg"; }

core::Result<Media> ProbeMedia(std::stop_token stop, const std::string& program,
                               const std::string& audioPath, std::chrono::milliseconds limit) {
  // Only the chosen branch is evaluated, so stop is moved from once.
  auto raw = inProcessProbe(program) ? readReport(std::move(stop), audioPath, limit)
                                     : probeReport(std::move(stop), program, audioPath, limit);
  if (!raw) return core::fail(raw.error());
  return Media{fromReport(*raw), pictureOf(*raw)};
}

core::Result<std::string> CoverPicture(std::stop_token stop, const std::string& audioPath,
                                       std::chrono::milliseconds limit) {
  return readCover(std::move(stop), audioPath, limit);
}

core::Status ExtractCover(std::stop_token stop, const std::string& program,
                          const std::string& audioPath, const std::string& outPath,
                          std::chrono::milliseconds limit) {
  RunResult run =
      runProgram(std::move(stop), program, coverArgs(audioPath, outPath), kMaxProgramOutput, limit);
  // The picture goes to outPath; output holds just the tool's messages and matters only on
  // failure.
  if (!run.status) return core::fail(toolError(run, "cover: "));
  return core::ok();
}

}  // namespace musicmeta
