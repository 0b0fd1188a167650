#pragma once
// Scanner keeps the database in step with the media folders. One run walks every music folder,
// then every audiobook folder, imports each audio file on the calling thread, and finally
// deletes the rows of files that the walks did not meet. At most one run proceeds at a time.
//
// Thread contract: Run is called from any one thread at a time (a second concurrent call fails
// at once); Running, Status and SetConfig may be called from any thread while a run proceeds.
// mu guards cfg and status and is held only for copies and counter changes, never across a
// file, a tool run or a query.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "config/config.hpp"
#include "core/error.hpp"
#include "logging/logging.hpp"
#include "musicdb/database.hpp"

namespace musicscanner {

// Progress of the current or last run. JSON keys: running, discovered, processed, updated,
// removed, errors, phase (in this order).
struct Status {
  bool Running = false;
  std::int64_t Discovered = 0;
  std::int64_t Processed = 0;
  std::int64_t Updated = 0;
  std::int64_t Removed = 0;
  std::int64_t Errors = 0;
  std::string Phase;
};

class Scanner {
 public:
  // New: flag clear, zero Status.
  Scanner(musicdb::Database& db, config::Config cfg, logging::Logger log);

  // Run performs one scan. Returns core::Error::canceled() unwrapped when stop fired, "scan
  // already running" style error when another run is in progress, or the failing query's error.
  core::Status Run(std::stop_token stop);
  bool Running() const;
  // GetStatus returns a copy of the progress record (the method the web status route polls).
  struct Status GetStatus() const;
  void SetConfig(const config::Config& cfg);

 private:
  musicdb::Database& db_;
  config::Config cfg_;
  logging::Logger log_;
  std::atomic<bool> running_{false};
  mutable std::shared_mutex mu_;
  struct Status status_;
};

}  // namespace musicscanner
