#pragma once
// The configuration record and its file: a small line-oriented "key = value" text, read once at
// start-up and rewritten whole by the settings form and after an FFmpeg installation.
// Load and Save take no locks; a caller that shares a Config between threads guards it itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace config {

struct Config {
  std::string ListenAddress;
  std::string DatabasePath;
  std::vector<std::string> Libraries;
  std::vector<std::string> AudiobookLibraries;
  std::string ThumbnailDir;
  std::int32_t ThumbnailWidth = 0;
  std::int32_t ThumbnailCount = 0;
  std::int64_t ScanInterval = 0;  // nanoseconds
  std::int32_t ScanWorkers = 0;
  std::string FFmpegPath;
  std::string FFprobePath;
  std::string Language;
  std::string ActiveTheme;
  std::string PreferredAudioLanguage;
  std::string PreferredSubtitleLanguage;

  // Clone returns an independent copy (the lists share nothing with this record).
  Config Clone() const { return *this; }
  bool operator==(const Config&) const = default;
};

Config defaults();

// Load reads the file at path over the defaults. A missing file (or missing folder on the path)
// is created with the defaults through Save, and Save's error is returned if that fails.
// Errors: the open/read error unchanged (kind from errno; a folder gives EISDIR), Invalid
// "invalid config line: <line>", Invalid "config <key>: <parser error>" for a bad integer or
// duration, Invalid "config line too long (more than 65535 bytes)".
core::Result<Config> Load(const std::string& path);

// Save writes the whole record in the fixed 16-line layout, creating the folder (0755) when
// needed. The text goes to a temporary file in the same folder that is synced and renamed over
// the target, so a failed save leaves the old file whole and no temporary file behind. A
// symbolic link at path is followed and kept; a replaced file keeps its permission bits, a new
// one is created 0644 (less the umask).
core::Status Save(const std::string& path, const Config& cfg);

// Validate reports (Invalid) a record that Save would refuse: one whose line in the file would be
// longer than Load reads (65535 bytes).
core::Status Validate(const Config& cfg);

// The two value readers of Load.
std::string unquote(std::string_view value);
std::vector<std::string> parseArray(std::string_view value);

}  // namespace config
