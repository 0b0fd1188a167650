#include "musicscanner/scanner.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "musicscanner/lookup.hpp"
#include "musicscanner/moves.hpp"
#include "musicscanner/paths.hpp"
#include "musicscanner/run_state.hpp"

namespace musicscanner {

namespace {

// An entry that an import takes: a regular file with an audio extension.
bool isAudioFile(std::string_view path, const FileInfo& info) {
  if (info.type != FileType::Regular) return false;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return isAudioName(path);
}

bool spared(std::string_view path, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    if (under(path, r)) return true;
  }
  return false;
}

// workerCount reads the scan_workers setting: 0 (or less) is one per CPU; a bound keeps a
// mistyped figure from starting thousands of threads.
unsigned workerCount(std::int64_t configured) {
  constexpr unsigned kMax = 64;
  if (configured <= 0) return std::clamp(std::thread::hardware_concurrency(), 1u, kMax);
  return unsigned(std::min<std::int64_t>(configured, kMax));
}

// modeName says how files are read: "in-process" with the default tool names, "subprocess"
// when both tools are configured programs, "mixed" (naming which) otherwise.
std::string modeName(const config::Config& cfg) {
  const bool probe = musicmeta::inProcessProbe(cfg.FFprobePath);
  const bool cover = musicmeta::inProcessCover(cfg.FFmpegPath);
  if (probe && cover) return "in-process";
  if (!probe && !cover) return "subprocess";
  return probe ? "mixed (probe in-process, cover by " + cfg.FFmpegPath + ")"
               : "mixed (probe by " + cfg.FFprobePath + ", cover in-process)";
}

}  // namespace

Scanner::Scanner(musicdb::Database& db, config::Config cfg, logging::Logger log)
    : db_(db), cfg_(std::move(cfg)), log_(std::move(log)) {}

bool Scanner::Running() const { return running_.load(); }

struct Status Scanner::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Scanner::SetConfig(const config::Config& cfg) {
  config::Config copy = cfg.Clone();
  {
    std::unique_lock lock(mu_);
    cfg_ = std::move(copy);
  }
  if (onConfig_) onConfig_(cfg);
}

void Scanner::SetToolLimits(const musicmeta::ToolLimits& limits) {
  std::unique_lock lock(mu_);
  limits_ = limits;
}

void Scanner::Cancel() {
  std::shared_lock lock(mu_);
  cancel_.request_stop();  // thread-safe on a shared stop state
}

std::vector<Failure> Scanner::Failures() const {
  std::shared_lock lock(mu_);
  return failures_;
}

void Scanner::fail(Failure f) {
  std::unique_lock lock(mu_);
  if (failures_.size() < kMaxFailures) failures_.push_back(std::move(f));
}

// addedRows counts the rows above the ids noted before the walks: the rows this run added and
// kept (a moved file's added row is gone again, its old row took it over).
core::Result<std::int64_t> Scanner::addedRows(std::stop_token stop, const RunState& rs) {
  std::int64_t n = 0;
  auto st = db_.queryRow(stop,
                         "SELECT (SELECT count(*) FROM tracks WHERE id>?)+(SELECT count(*) FROM "
                         "audiobook_chapters WHERE id>?)",
                         {musicdb::val(rs.lastTrack), musicdb::val(rs.lastChapter)},
                         [&n](const musicdb::Row& r) {
                           n = r.int64(0);
                           return core::ok();
                         });
  if (!st) return core::fail(st.error());
  return n;
}

void Scanner::OnConfig(std::function<void(const config::Config&)> fn) { onConfig_ = std::move(fn); }

void Scanner::set(const struct Status& s) {
  std::unique_lock lock(mu_);
  status_ = s;
}

template <class F>
void Scanner::bump(F&& change) {
  std::unique_lock lock(mu_);
  change(status_);
}

core::Status Scanner::Run(std::stop_token stop) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) {
    return core::fail(core::Error::other("scan already running"));
  }
  // On every way out: finish the status first, then release the flag, so that a reader who
  // sees the flag clear also sees the final counters.
  struct Finish {
    Scanner& s;
    ~Finish() {
      s.bump([](struct Status& st) {
        st.Running = false;
        st.Phase = "complete";
      });
      s.running_.store(false);
    }
  } finish{*this};

  set(Status{.Running = true, .Phase = "discovering"});
  RunState rs;
  std::stop_source own;
  {
    std::unique_lock lock(mu_);
    rs.cfg = cfg_.Clone();
    rs.limits = limits_;
    cancel_ = own;
    failures_.clear();
  }
  // The run listens to its own source, which the caller's token and Cancel both fire.
  std::stop_callback forward(stop, [&own] { own.request_stop(); });
  stop = own.get_token();

  rs.cwd = currentDir();
  rs.databasePath = rs.cfg.DatabasePath;
  rs.lastTrack = lastId(stop, "SELECT coalesce(max(id),0) FROM tracks");
  rs.lastChapter = lastId(stop, "SELECT coalesce(max(id),0) FROM audiobook_chapters");
  const unsigned workers = workerCount(rs.cfg.ScanWorkers);
  if (workers > 1) {
    rs.workers = std::make_unique<Workers>(workers);
    rs.window = 2 * std::size_t(workers);
  }
  log_.info("scan started", {{"mode", modeName(rs.cfg)}, {"workers", std::int64_t(workers)}});
  for (const auto& folder : rs.cfg.Libraries) walkLibrary(stop, folder, false, rs);
  for (const auto& folder : rs.cfg.AudiobookLibraries) walkLibrary(stop, folder, true, rs);
  bump([](struct Status& st) { st.TotalKnown = true; });

  if (auto s = removeTracks(stop, rs); !s) return s;
  if (auto s = removeChapters(stop, rs); !s) return s;
  if (stop.stop_requested()) return core::fail(core::Error::canceled());
  // A failed count only leaves the number of new rows at 0.
  if (const auto added = addedRows(stop, rs)) {
    bump([&](struct Status& st) { st.Added = std::clamp<std::int64_t>(*added, 0, st.Updated); });
  }
  return core::ok();
}

void Scanner::walkLibrary(std::stop_token stop, const std::string& folder, bool audiobooks,
                          RunState& rs) {
  const std::string root = folder.empty() ? std::string() : absPath(folder, rs.cwd);
  PathSet& seen = audiobooks ? rs.chapters : rs.tracks;
  std::vector<std::string>& spare = audiobooks ? rs.sparedChapters : rs.sparedTracks;
  std::int64_t found = 0;
  bool rootFailed = false;

  // The change tests of a folder's files run together before the first of them is imported,
  // in read transactions of their own, and leave their answers in the entries' notes; the
  // imports (with their tool runs) follow one by one.
  auto lookFolder = [&](std::vector<Entry>& entries) {
    if (stop.stop_requested()) return;
    std::vector<Entry*> files;
    for (auto& e : entries) {
      if (e.error == 0 && isAudioFile(e.path, e.info)) files.push_back(&e);
    }
    if (!files.empty()) lookAhead(db_, stop, audiobooks ? kChapterLookup : kTrackLookup, files);
  };

  auto step = [&](const std::string& path, const FileInfo* info,
                  const core::Error* err) -> core::Status {
    if (err) {
      bump([](struct Status& s) { ++s.Errors; });
      fail({path, "folder", err->message()});
      if (root.empty()) return core::ok();
      // Whatever could not be looked at keeps the rows below it: the root (an unmounted disk, a
      // share that is down), a folder that cannot be opened or read, an entry that cannot be
      // examined. Only a folder read completely tells that a file is gone.
      spare.push_back(path);
      if (path == root) {
        rootFailed = true;
        log_.warn("library folder unavailable", {{"path", folder}, {"error", *err}});
      } else {
        log_.warn("folder unreadable, its rows are kept", {{"path", path}, {"error", *err}});
      }
      return core::ok();
    }
    if (stop.stop_requested()) return core::fail(core::Error::canceled());
    if (!isAudioFile(path, *info)) return core::ok();

    seen.insert(path);
    ++found;
    // A file that the look-ahead found unchanged, with nothing waiting before it, is done: no
    // read and no write (the re-scan of an unchanged library is almost only this).
    if (rs.pending.empty() && storedOf(*info) == Stored::Unchanged) {
      bump([&](struct Status& s) {
        ++s.Discovered;
        ++(audiobooks ? s.Chapters : s.Tracks);
        ++s.Processed;
      });
      return core::ok();
    }
    bump([&](struct Status& s) {
      ++s.Discovered;
      ++(audiobooks ? s.Chapters : s.Tracks);
    });
    submit(stop, rs,
           Pending{.folder = folder, .path = path, .info = *info, .audiobook = audiobooks});
    return core::ok();
  };
  auto st = walk(root, step, lookFolder);
  drain(stop, rs);
  if (!st && !st.error().isBareCancel()) {
    log_.warn(audiobooks ? "scan audiobook library" : "scan library",
              {{"path", folder}, {"error", st.error()}});
  }
  // A folder that is there but holds no audio file at all while rows below it are stored is
  // most likely the empty mount point of a disk that is not mounted: its rows stay.
  if (found == 0 && !rootFailed && !root.empty() && !stop.stop_requested()) {
    const std::int64_t stored = rowsBelow(stop, audiobooks, root);
    if (stored > 0) {
      spare.push_back(root);
      log_.warn("library folder holds no audio file, its rows are kept",
                {{"path", folder}, {"rows", stored}});
    }
  }
}

std::int64_t Scanner::lastId(std::stop_token stop, std::string_view sql) {
  std::int64_t id = 0;
  (void)db_.queryRow(stop, sql, {}, [&](const musicdb::Row& row) -> core::Status {
    id = row.int64(0);
    return core::ok();
  });
  return id;
}

std::int64_t Scanner::rowsBelow(std::stop_token stop, bool audiobooks, const std::string& root) {
  // The paths below root are the range [root + "/", root + "0"): '0' follows '/' in byte order,
  // so the unique index on path answers this without a table scan.
  std::string from = root;
  if (from.empty() || from.back() != '/') from += '/';
  std::string to = from;
  to.back() = char(to.back() + 1);
  std::int64_t n = 0;
  auto q = db_.queryRow(stop,
                        audiobooks ? "SELECT count(*) FROM audiobook_chapters WHERE path>=? AND "
                                     "path<?"
                                   : "SELECT count(*) FROM tracks WHERE path>=? AND path<?",
                        {musicdb::val(from), musicdb::val(to)},
                        [&](const musicdb::Row& row) -> core::Status {
                          n = row.int64(0);
                          return core::ok();
                        });
  // Unsure whether rows are stored: keep them, as for a folder that cannot be read.
  return q ? n : 1;
}

void Scanner::submit(std::stop_token stop, RunState& rs, Pending file) {
  // Without workers, and for a file that the look-ahead found unchanged, the file is prepared
  // here and now: a re-scan of an unchanged library never pays for a hand-over.
  if (!rs.workers || storedOf(file.info) == Stored::Unchanged) {
    file.ready = prepare(stop, rs, file.path, file.info, file.audiobook);
  } else {
    std::packaged_task<Prepared()> task(
        [this, stop, &rs, path = file.path, info = file.info, audiobook = file.audiobook] {
          return prepare(stop, rs, path, info, audiobook);
        });
    file.prepared = task.get_future();
    rs.workers->post(std::move(task));
  }
  rs.pending.push_back(std::move(file));
  while (rs.pending.size() > rs.window) writeFront(stop, rs);
}

void Scanner::drain(std::stop_token stop, RunState& rs) {
  while (!rs.pending.empty()) writeFront(stop, rs);
}

void Scanner::writeFront(std::stop_token stop, RunState& rs) {
  constexpr std::size_t kWriteBatch = 64;
  std::vector<Prepared> preps;
  bool anyWrites = false;
  for (std::size_t i = 0; i < rs.pending.size() && i < kWriteBatch; ++i) {
    Pending& p = rs.pending[i];
    if (!p.ready) {
      if (i > 0 && p.prepared.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        break;
      }
      p.ready = p.prepared.get();
    }
    anyWrites = anyWrites || p.ready->writes();
    preps.push_back(std::move(*p.ready));
  }
  const std::size_t n = preps.size();

  std::vector<core::Result<bool>> results(n, false);
  auto importAll = [&](Writes& w) {
    for (std::size_t i = 0; i < n; ++i) {
      const Pending& f = rs.pending[i];
      if (!preps[i].started) continue;
      results[i] = f.audiobook ? processAudiobook(rs, w, f.folder, f.path, f.info, preps[i])
                               : process(rs, w, f.path, f.info, preps[i]);
    }
  };
  // With workers every batch (one file, or more) is one transaction; a run without workers
  // writes as it always did, statement by statement. The batch's statements run to their end
  // even while the run is being cancelled (they are few and quick). Should the transaction not
  // start (the database locked elsewhere past the busy time-out), the files are written one
  // statement at a time as without a batch, and each meets the lock itself.
  bool done = false;
  if (anyWrites && (n > 1 || rs.workers)) {
    done = static_cast<bool>(db_.transaction({}, [&](musicdb::Database::Tx& tx) -> core::Status {
      Writes w(tx);
      importAll(w);
      return core::ok();
    }));
  }
  if (!done) {
    Writes w(db_, stop);
    importAll(w);
  }

  for (std::size_t i = 0; i < n; ++i) {
    const Pending& f = rs.pending.front();
    if (preps[i].started) {
      const auto& r = results[i];
      bump([&](struct Status& s) {
        ++s.Processed;
        if (r && *r) ++s.Updated;
        if (!r) ++s.Errors;
      });
      if (!r) {
        log_.warn(f.audiobook ? "scan audiobook chapter" : "scan track",
                  {{"path", f.path}, {"error", r.error()}});
        fail({f.path, f.audiobook ? "chapter" : "track", r.error().message()});
      }
    }
    rs.pending.pop_front();
  }
}

core::Status Scanner::removeTracks(std::stop_token stop, const RunState& rs) {
  std::vector<MoveCandidate> gone;
  std::vector<std::string> goneCovers;
  std::int64_t kept = 0;
  // Collect first, delete after: the one connection cannot run a statement while this result
  // is open.
  auto q = db_.query(stop, "SELECT id,path,size,hash,cover FROM tracks", {},
                     [&](const musicdb::Row& row) -> core::Status {
                       std::string_view path = row.textView(1);
                       if (rs.tracks.contains(path)) return core::ok();
                       if (spared(path, rs.sparedTracks)) {
                         ++kept;
                         return core::ok();
                       }
                       gone.push_back({row.int64(0), std::string(path), row.int64(2), row.text(3)});
                       goneCovers.push_back(row.text(4));
                       return core::ok();
                     });
  bump([&](struct Status& s) { s.Spared += kept; });
  if (!q) return q;

  // A vanished file that turns up elsewhere keeps its row; its old cover file is then only a
  // candidate for deletion like the covers of the rows that go.
  const std::vector<bool> moved = carryMoves(stop, false, rs.databasePath, gone, rs.lastTrack);
  bump([&](struct Status& s) { s.Moved += std::count(moved.begin(), moved.end(), true); });
  std::unordered_set<std::string> covers;
  for (std::size_t i = 0; i < gone.size(); ++i) {
    if (moved[i]) {
      if (!goneCovers[i].empty()) covers.insert(goneCovers[i]);
      continue;
    }
    auto d = db_.exec(stop, "DELETE FROM tracks WHERE id=?", {musicdb::val(gone[i].id)});
    if (!d || d->changes == 0) continue;  // not deleted: the row keeps its cover
    if (!goneCovers[i].empty()) covers.insert(goneCovers[i]);
    bump([](struct Status& s) { ++s.Removed; });
  }
  if (covers.empty()) return core::ok();

  // A cover file can be shared (an album cover from the online lookup names one file for every
  // track of the album); it goes only when no remaining row names it. This check runs even
  // when the run is being cancelled, so that the files of rows already deleted do not linger.
  auto keep = db_.query(std::stop_token{}, "SELECT DISTINCT cover FROM tracks WHERE cover<>''",
                        {}, [&](const musicdb::Row& row) -> core::Status {
                          if (auto it = covers.find(row.text(0)); it != covers.end()) {
                            covers.erase(it);
                          }
                          return core::ok();
                        });
  if (!keep) return core::ok();  // unsure which files are still named: keep them all
  for (const auto& c : covers) ::unlink(c.c_str());
  return core::ok();
}

core::Status Scanner::removeChapters(std::stop_token stop, const RunState& rs) {
  std::vector<MoveCandidate> gone;
  std::int64_t kept = 0;
  auto q = db_.query(stop, "SELECT id,path,size,hash FROM audiobook_chapters", {},
                     [&](const musicdb::Row& row) -> core::Status {
                       std::string_view path = row.textView(1);
                       if (rs.chapters.contains(path)) return core::ok();
                       if (spared(path, rs.sparedChapters)) {
                         ++kept;
                         return core::ok();
                       }
                       gone.push_back({row.int64(0), std::string(path), row.int64(2), row.text(3)});
                       return core::ok();
                     });
  bump([&](struct Status& s) { s.Spared += kept; });
  if (!q) return q;
  const std::vector<bool> moved = carryMoves(stop, true, rs.databasePath, gone, rs.lastChapter);
  bump([&](struct Status& s) { s.Moved += std::count(moved.begin(), moved.end(), true); });
  for (std::size_t i = 0; i < gone.size(); ++i) {
    if (moved[i]) continue;
    // Chapter pictures stay: they are written once per chapter and may be the book's cover.
    auto d = db_.exec(stop, "DELETE FROM audiobook_chapters WHERE id=?",
                      {musicdb::val(gone[i].id)});
    if (d && d->changes > 0) bump([](struct Status& s) { ++s.Removed; });
  }
  return core::ok();
}

}  // namespace musicscanner
