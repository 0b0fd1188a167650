#pragma once
// What one scan run carries from file to file; shared by the run and the two imports.
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "musicmeta/probe.hpp"
#include "musicscanner/covers.hpp"
#include "musicscanner/scanner.hpp"
#include "musicscanner/workers.hpp"

namespace musicscanner {

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

// Writes sends an import's statements to the transaction of its batch, or, without one, to
// the database one at a time under the run's token.
class Writes {
 public:
  Writes(musicdb::Database& db, std::stop_token stop) : db_(&db), stop_(std::move(stop)) {}
  explicit Writes(musicdb::Database::Tx& tx) : tx_(&tx) {}

  // evenWhenCancelled: the statement runs to its end although the run is being cancelled.
  core::Result<musicdb::ExecResult> exec(std::string_view sql,
                                         std::initializer_list<musicdb::Value> params,
                                         bool evenWhenCancelled = false) {
    if (tx_ != nullptr) return tx_->exec(sql, params);
    return db_->exec(evenWhenCancelled ? std::stop_token{} : stop_, sql, params);
  }
  core::Status queryRow(std::string_view sql, std::initializer_list<musicdb::Value> params,
                        const musicdb::RowFn& fn) {
    if (tx_ != nullptr) return tx_->queryRow(sql, params, fn);
    return db_->queryRow(stop_, sql, params, fn);
  }

 private:
  musicdb::Database* db_ = nullptr;
  musicdb::Database::Tx* tx_ = nullptr;
  std::stop_token stop_;
};

// What the first half of an import hands to the second.
struct Scanner::Prepared {
  core::Result<bool> same = false;  // the change test: true for an unchanged file (all else empty)
  core::Result<musicmeta::Media> probe = core::fail(core::Error::canceled());
  CoverDraft cover;     // empty without a picture or when its extraction failed
  std::string hash;     // the quick hash that recognises a moved file
  bool started = true;  // false: the run was cancelled before the file's turn

  // writes tells whether the second half will write rows (a changed file that was read).
  bool writes() const { return started && same && !*same; }
};

// A found file on its way through the import.
struct Scanner::Pending {
  std::string folder;  // the library folder as configured
  std::string path;
  FileInfo info;
  bool audiobook = false;
  std::future<Prepared> prepared;  // from a worker
  std::optional<Prepared> ready;   // or at hand already
};

// What one run remembers: every path handed to an import, and the roots whose rows it must
// keep because the folder could not be looked at.
struct Scanner::RunState {
  config::Config cfg;  // the snapshot taken at the start
  musicmeta::ToolLimits limits;
  std::string cwd;
  PathSet tracks;
  PathSet chapters;
  std::vector<std::string> sparedTracks;
  std::vector<std::string> sparedChapters;
  // The highest row ids before the walks: rows above them were added by this run.
  std::int64_t lastTrack = 0;
  std::int64_t lastChapter = 0;
  std::string databasePath;  // where the cover files live

  std::unique_ptr<Workers> workers;  // none: every file is prepared on the run's own thread
  std::size_t window = 0;            // how many prepared files may wait for their writes
  std::deque<Pending> pending;       // in walk order
};

}  // namespace musicscanner
