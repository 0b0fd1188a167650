#include "musicmeta/probe.hpp"

#include <string_view>

#include "core/unicode.hpp"
#include "musicmeta/subprocess.hpp"

namespace musicmeta {

std::vector<std::string> probeArgs(const std::string& audioPath) {
  return {"-v", "error", "-show_format", "-show_streams", "-of", "json", audioPath};
}

std::vector<std::string> coverArgs(const std::string& audioPath, const std::string& outPath) {
  // The filter is one argument, quotes included: they keep the comma inside min() from being
  // read as a filter separator. The width never grows; -2 keeps the height even.
  return {"-y",        "-v", "error", "-i",  audioPath, "-map", "0:v:0", "-frames:v",
          "1",         "-vf", "scale='min(600,iw)':-2", outPath};
}

namespace {

core::Error toolError(const RunResult& run, std::string_view prefix) {
  std::string_view text = core::trimSpace(run.output);
  return run.status.error().wrap(prefix, ": " + std::string(text));
}

}  // namespace

core::Result<ProbeResult> Probe(std::stop_token stop, const std::string& program,
                                const std::string& audioPath, std::chrono::milliseconds limit) {
  RunResult run =
      runProgram(std::move(stop), program, probeArgs(audioPath), kMaxProgramOutput, limit);
  if (!run.status) return core::fail(toolError(run, "ffprobe: "));
  return parseReport(run.output);
}

core::Status ExtractCover(std::stop_token stop, const std::string& program,
                          const std::string& audioPath, const std::string& outPath,
                          std::chrono::milliseconds limit) {
  RunResult run =
      runProgram(std::move(stop), program, coverArgs(audioPath, outPath), kMaxProgramOutput, limit);
  if (!run.status) return core::fail(toolError(run, "cover: "));
  return core::ok();
}

}  // namespace musicmeta
