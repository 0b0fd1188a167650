#pragma once
// Watcher starts scans by itself: it watches every folder below the configured music and
// audiobook folders with inotify (one watch per folder, folders that appear later are added as
// they appear) and runs a scan once the changes have settled, so a copy of 500 files gives one
// scan and a file still being written is taken once its writes stop. The configuration's
// scan_interval adds a periodic scan (0: none), which finds what the watches could not see
// (network shares, folders beyond the kernel's watch limit).
//
// Only entries that can matter to a scan start one: folders, and files with an audio name. The
// database, its journal and the cover pictures may then live inside a watched folder without
// the scans waking the watcher again.
//
// Scans go through the scanner's own single-run guard: when a scan (the button's, say) is
// running as one falls due, the watcher waits another settling time and tries again, so a
// change made during a scan leads to exactly one scan after it, never two at once.
//
// Thread contract: the constructor, Start and Stop (and the destructor) are called from one
// thread; SetConfig from any thread. Everything else runs on the watcher's own thread, which
// owns the inotify descriptor, the timers and the map of watches; the counters are atomics.
// A scan runs on the watcher's thread, so events meanwhile wait in the kernel's queue (an
// overflow of that queue counts as a change and renews every watch).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "musicscanner/scanner.hpp"

namespace musicwatch {

struct Options {
  // How long the folders must stay quiet after a change before the scan starts.
  std::chrono::milliseconds settle{std::chrono::seconds(3)};
  // Treat this many watches as the kernel's limit (0: only the kernel's own); for tests of
  // what happens at the limit without changing the system-wide setting.
  std::size_t maxWatches = 0;
};

class Watcher {
 public:
  // New: nothing watched, no thread yet. scanner and log must outlive the watcher.
  Watcher(musicscanner::Scanner& scanner, logging::Logger log, Options opts = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Start sets up the watches for cfg's folders and the periodic scan, on a thread of its own.
  // Errors: the inotify instance could not be made (the periodic scan still runs).
  core::Status Start(const config::Config& cfg);
  // SetConfig renews the watches and the periodic scan for changed folders or interval.
  void SetConfig(const config::Config& cfg);
  // Stop cancels a running scan of the watcher's, ends the thread and drops every watch.
  void Stop();

  // Scans the watcher started (for tests and the log).
  std::int64_t Scans() const { return scans_.load(); }
  // Folders watched now.
  std::size_t Watches() const { return watches_.load(); }

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::atomic<std::int64_t> scans_{0};
  std::atomic<std::size_t> watches_{0};
};

}  // namespace musicwatch
