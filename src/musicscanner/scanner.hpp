#pragma once
// Scanner keeps the database in step with the media folders. One run walks every music folder,
// then every audiobook folder, imports each audio file, and finally deletes the rows of files
// that the walks did not meet. At most one run proceeds at a time.
//
// Files are read (probe, cover picture, hash) by `scan_workers` threads at once (0: one per
// CPU; 1: on the calling thread, no workers); their rows are written on the calling thread in
// walk order, exactly as a run of one file after another writes them.
//
// Thread contract: Run is called from any one thread at a time (a second concurrent call fails
// at once); Running, GetStatus, Failures and SetConfig may be called from any thread while a
// run proceeds, and so may Cancel. mu_ guards cfg_, limits_, cancel_, status_ and failures_ and is
// held only for copies and counter changes, never across a file, a tool run or a query. running_
// is the only guard against two runs.
//
// The change tests (size and modification second against the stored row) of one folder's files
// run together in short read transactions before the folder's first file is imported; the
// connection is never held across an import's tool runs or writes, so other threads' statements
// interleave between the batches and between the files.
//
// Two rules protect what users built up in the library (favourites, play counts, listening
// positions, playlists), all of which hang off the rows:
//  - a configured folder whose root cannot be examined or read (an unmounted disk, a share
//    that is down), that holds no audio file at all while rows below it are stored (the empty
//    mount point of an unmounted disk), and any folder or entry below it that cannot be opened
//    or read keep the rows below them: the removal pass spares them and a warning names the
//    folder. Only a folder read completely tells that a file is gone. Folders that are no
//    longer configured lose their rows as usual.
//  - a file that vanished and turned up elsewhere in the same run (same size and quick hash
//    as a file the run added) keeps its row: the row takes over the new path (moves.hpp).
//  - a removed track's cover file is deleted only when its row really went and no remaining
//    row names the same file (an album cover from the online lookup is shared by its tracks).
#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "logging/logging.hpp"
#include "musicdb/database.hpp"
#include "musicmeta/probe.hpp"
#include "musicscanner/moves.hpp"
#include "musicscanner/walk.hpp"

namespace musicscanner {

class Writes;

// Progress of the current or last run. JSON keys: running, discovered, processed, updated,
// removed, errors, phase (in this order), then tracks, chapters, new, total_known, spared,
// moved.
struct Status {
  bool Running = false;
  std::int64_t Discovered = 0;  // audio files found by this run's walks
  std::int64_t Processed = 0;   // found files whose import has finished, well or not
  std::int64_t Updated = 0;     // files whose row was written (new or changed)
  std::int64_t Removed = 0;     // track and chapter rows deleted by the removal passes
  std::int64_t Errors = 0;      // entries the walks could not read, plus failed imports
  std::string Phase;            // "discovering" during a run, "complete" after it
  std::int64_t Tracks = 0;      // of Discovered: music files
  std::int64_t Chapters = 0;    // of Discovered: audiobook files
  std::int64_t Added = 0;       // of Updated: rows that did not exist before (known at the end)
  bool TotalKnown = false;      // the walks are over: Discovered is the run's total
  std::int64_t Spared = 0;      // rows kept because their folder was missing or unreadable
  std::int64_t Moved = 0;       // vanished rows that followed their file to a new path

  bool operator==(const Status&) const = default;
};

// One file or folder the last run could not take in: its path, "track", "chapter" or
// "folder", and the error's text.
struct Failure {
  std::string Path;
  std::string Kind;
  std::string Error;

  bool operator==(const Failure&) const = default;
};

// How many failures a run keeps for the page; beyond them only the counter grows.
inline constexpr std::size_t kMaxFailures = 1000;

class Scanner {
 public:
  // New: flag clear, zero Status. db and log must outlive the scanner.
  Scanner(musicdb::Database& db, config::Config cfg, logging::Logger log);

  // Run performs one scan on the calling thread and returns when it is over.
  // Errors: Other "scan already running" when another run is in progress (nothing touched);
  // the error of a failed removal query; core::Error::canceled() itself (unwrapped) when stop
  // fired. Every way out leaves Running() false and the status "complete".
  core::Status Run(std::stop_token stop);
  bool Running() const;
  // GetStatus returns a copy of the progress record (the method the web status route polls).
  struct Status GetStatus() const;
  // SetConfig replaces the configuration used from the next run on, then hands it to the
  // function given to OnConfig (on the caller's thread).
  void SetConfig(const config::Config& cfg);
  // Failures returns the failures of the current or last run (at most kMaxFailures), in the
  // order they happened. Tracks that failed in earlier runs are in the table scan_errors.
  std::vector<Failure> Failures() const;
  // SetToolLimits replaces the time limits of the tool runs from the next run on (tests use
  // short ones).
  void SetToolLimits(const musicmeta::ToolLimits& limits);
  // Cancel stops the run in progress as if its caller's token had fired: the running tool's
  // process group is killed and Run returns within a second. Without a run it does nothing.
  void Cancel();
  // OnConfig registers who else follows the configuration (the folder watcher). Called once,
  // before other threads use the scanner.
  void OnConfig(std::function<void(const config::Config&)> fn);

 private:
  struct RunState;

  void set(const struct Status& s);
  template <class F>
  void bump(F&& change);

  void walkLibrary(std::stop_token stop, const std::string& folder, bool audiobooks, RunState& rs);
  core::Status removeTracks(std::stop_token stop, const RunState& rs);
  core::Status removeChapters(std::stop_token stop, const RunState& rs);
  std::int64_t lastId(std::stop_token stop, std::string_view sql);
  // rowsBelow counts the stored rows below root (1 when the count fails: assume there are).
  std::int64_t rowsBelow(std::stop_token stop, bool audiobooks, const std::string& root);
  // carryMoves pairs the vanished rows (gone) with rows this run added (ids above lastId) of
  // the same size and quick hash and lets each paired vanished row take over its new file's
  // path and columns; the result marks the vanished rows that live on (moves.cpp).
  std::vector<bool> carryMoves(std::stop_token stop, bool audiobooks,
                               const std::string& databasePath,
                               const std::vector<MoveCandidate>& gone, std::int64_t lastId);

  // An import runs in two halves. prepare does the slow part, which writes no row: the change
  // test, the probe, the cover picture (only for a file whose probe shows one) and the content
  // hash. It may run on a worker thread, several files at once. process (a track) and
  // processAudiobook (a chapter; folder is the audiobook folder as configured) then write the
  // rows on the run's own thread, one file after another in walk order: true when the row was
  // written.
  struct Prepared;
  Prepared prepare(std::stop_token stop, const RunState& rs, const std::string& path,
                   const FileInfo& info, bool audiobook) const;
  core::Result<bool> process(const RunState& rs, Writes& w, const std::string& path,
                             const FileInfo& info, Prepared& prep);
  core::Result<bool> processAudiobook(const RunState& rs, Writes& w, const std::string& folder,
                                      const std::string& path, const FileInfo& info,
                                      Prepared& prep);

  // submit hands one found file to the import: prepared on the spot without workers, or posted
  // to them, with the oldest results written while more are waiting than the window holds.
  // drain writes every result still waiting. writeFront writes the oldest result (waiting for
  // it) together with those behind it that are ready already, up to kWriteBatch files, in one
  // transaction: a commit costs a sync of the disk (about 7 ms here), a file's rows do not.
  struct Pending;
  void submit(std::stop_token stop, RunState& rs, Pending file);
  void drain(std::stop_token stop, RunState& rs);
  void writeFront(std::stop_token stop, RunState& rs);

  musicdb::Database& db_;
  config::Config cfg_;
  logging::Logger log_;
  std::atomic<bool> running_{false};
  void fail(Failure f);
  core::Result<std::int64_t> addedRows(std::stop_token stop, const RunState& rs);

  mutable std::shared_mutex mu_;
  struct Status status_;
  std::vector<Failure> failures_;
  musicmeta::ToolLimits limits_;
  std::stop_source cancel_;  // the current run's own stop source; replaced at each start
  std::function<void(const config::Config&)> onConfig_;
};

}  // namespace musicscanner
