#pragma once
// Installing a ready-made FFmpeg build (ffmpeg and ffprobe) into a folder of our own, with
// progress reports for the settings page.
//
// Only Windows would have an installer (download a packaged build, check its SHA-256 checksum,
// unpack the two programs), and this server runs on Linux, where the distribution's package is
// the way to get FFmpeg. So InstallWithProgress fails at once here, and the settings page shows
// that message as the installation's outcome; the routes and bookkeeping around it stay whole so
// that an installer can be slotted in without touching them.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace ffmpeginstall {

// A progress report. JSON keys: phase, downloaded, total, bytes_per_second (in this order).
// Phases an installer reports: "starting", "downloading", "verifying", "extracting",
// "complete".
struct Progress {
  std::string Phase;
  std::int64_t Downloaded = 0;  // bytes downloaded so far
  std::int64_t Total = 0;       // bytes to download, 0 while the size is not known
  double BytesPerSec = 0;       // current download speed

  bool operator==(const Progress&) const = default;
};

// toJSON writes the report as one JSON object. A speed that is not a finite number marks the
// writer failed (see core::JsonWriter::number).
void toJSON(core::JsonWriter& w, const Progress& p);

// The programs an installation put in place.
struct Installed {
  std::string FFmpegPath;
  std::string FFprobePath;
};

using ProgressFunc = std::function<void(const Progress&)>;

// InstallWithProgress installs ffmpeg and ffprobe into dir, calling onProgress with each
// report (from the calling thread), and returns the paths of the two programs. stop cancels a
// download in progress.
// Errors: Other "automatic installation is currently only available on Windows", at once and
// without a progress report.
core::Result<Installed> InstallWithProgress(std::stop_token stop, const std::string& dir,
                                            const ProgressFunc& onProgress);

}  // namespace ffmpeginstall
