#include "musicdb/database.hpp"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "core/fs.hpp"
#include "musicdb/functions.hpp"
#include "musicdb/schema.hpp"
#include "musicdb/statement.hpp"

namespace musicdb {

namespace {

// How many virtual-machine steps run between two looks at the stop token: frequent enough to
// stop a runaway query within milliseconds, rare enough to cost nothing measurable.
constexpr int kProgressSteps = 1000;

// Statements are cached by their text; the texts come from the code, so this is never reached
// in practice. Should someone build SQL texts on the fly, the cache is simply started afresh.
constexpr std::size_t kMaxCachedStatements = 256;

// A token that never fires, for the statements that must run whatever the caller wants
// (ROLLBACK after a failure, COMMIT after a successful callback, the settings at open).
const std::stop_token& neverStop() {
  static const std::stop_token token;
  return token;
}

bool onlySpaceOrSemicolons(const char* p) {
  for (; *p != '\0'; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p)) == 0 && *p != ';') return false;
  }
  return true;
}

}  // namespace

// Hold owns the connection for one call: the mutex plus the owner mark that turns a statement
// issued from inside a callback into an exception instead of a silent deadlock.
class Database::Hold {
 public:
  explicit Hold(Database& db) : db_(db) {
    if (db.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      throw std::logic_error(
          "musicdb: statement issued on the Database while this thread holds it (use the Tx, "
          "and finish reading rows before the next statement)");
    }
    lock_ = std::unique_lock<std::mutex>(db.mu_);
    db.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ~Hold() { db_.owner_.store(std::thread::id{}, std::memory_order_relaxed); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Database& db_;
  std::unique_lock<std::mutex> lock_;
};

Database::Database(sqlite3* db) : db_(db) {
  sqlite3_progress_handler(db_, kProgressSteps, &Database::onProgress, this);
}

Database::~Database() {
  if (db_ != nullptr) (void)close();
}

int Database::onProgress(void* self) {
  // Runs on the thread stepping the statement, which holds mu_, so running_ is its own.
  const std::stop_token* stop = static_cast<Database*>(self)->running_;
  return stop != nullptr && stop->stop_requested() ? 1 : 0;
}

void Database::assertHeld() const {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    throw std::logic_error("musicdb: Tx used outside its transaction callback");
  }
}

core::Result<sqlite3_stmt*> Database::prepared(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  if (cache_.size() >= kMaxCachedStatements) {
    // Every cached statement is idle here: they are reset before the mutex is released.
    for (auto& [text, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return core::fail(detail::errorFrom(db_, rc));
  if (st == nullptr) return core::fail(core::Error::invalid("sql: empty statement"));
  // tail points into sql, which need not be terminated: look at what is left explicitly.
  std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!onlySpaceOrSemicolons(rest.c_str())) {
    sqlite3_finalize(st);
    return core::fail(core::Error::invalid("sql: more than one statement in one call"));
  }
  cache_.emplace(std::string(sql), st);
  return st;
}

core::Status Database::run(const std::stop_token& stop, std::string_view sql,
                           std::initializer_list<Value> params, const RowFn* fn, bool firstOnly,
                           std::int64_t* rows) {
  if (db_ == nullptr) return core::fail(detail::closedError());
  if (stop.stop_requested()) return core::fail(core::Error::canceled());
  auto st = prepared(sql);
  if (!st) return core::fail(st.error());
  if (readOnly_ && sqlite3_stmt_readonly(*st) == 0) {
    return core::fail(core::Error::invalid("sql: statement writes inside a read transaction"));
  }
  detail::StatementUse use(*st);
  if (auto b = detail::bindAll(db_, *st, params); !b) return b;

  running_ = &stop;
  struct ClearRunning {
    Database& db;
    ~ClearRunning() { db.running_ = nullptr; }
  } clear{*this};

  std::int64_t seen = 0;
  for (;;) {
    int rc = sqlite3_step(*st);
    if (rc == SQLITE_ROW) {
      if (fn == nullptr) continue;
      ++seen;
      if (auto s = (*fn)(Row(*st)); !s) return s;
      if (firstOnly) break;
      if (stop.stop_requested()) return core::fail(core::Error::canceled());
      continue;
    }
    if (rc == SQLITE_DONE) break;
    if ((rc & 0xff) == SQLITE_INTERRUPT && stop.stop_requested()) {
      return core::fail(core::Error::canceled());
    }
    return core::fail(detail::errorFrom(db_, rc));
  }
  if (rows != nullptr) *rows = seen;
  return core::ok();
}

core::Result<ExecResult> Database::runExec(const std::stop_token& stop, std::string_view sql,
                                           std::initializer_list<Value> params) {
  if (auto s = run(stop, sql, params, nullptr, false); !s) return core::fail(s.error());
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

core::Status Database::runScript(const std::stop_token& stop, std::string_view sql) {
  if (db_ == nullptr) return core::fail(detail::closedError());
  if (stop.stop_requested()) return core::fail(core::Error::canceled());
  running_ = &stop;
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  running_ = nullptr;
  if (rc == SQLITE_OK) return core::ok();
  if ((rc & 0xff) == SQLITE_INTERRUPT && stop.stop_requested()) {
    return core::fail(core::Error::canceled());
  }
  return core::fail(detail::errorFrom(db_, rc));
}

core::Result<ExecResult> Database::exec(std::stop_token stop, std::string_view sql,
                                        std::initializer_list<Value> params) {
  Hold hold(*this);
  return runExec(stop, sql, params);
}

core::Status Database::query(std::stop_token stop, std::string_view sql,
                             std::initializer_list<Value> params, const RowFn& fn) {
  Hold hold(*this);
  return run(stop, sql, params, &fn, false);
}

core::Status Database::queryRow(std::stop_token stop, std::string_view sql,
                                std::initializer_list<Value> params, const RowFn& fn) {
  Hold hold(*this);
  std::int64_t rows = 0;
  if (auto s = run(stop, sql, params, &fn, true, &rows); !s) return s;
  if (rows == 0) return core::fail(core::Error::notFound("sql: no rows in result set"));
  return core::ok();
}

core::Status Database::execScript(std::stop_token stop, std::string_view sql) {
  Hold hold(*this);
  return runScript(stop, sql);
}

core::Status Database::runTransaction(const std::stop_token& stop, std::string_view begin,
                                      bool reads, const std::function<core::Status()>& body) {
  if (auto s = run(stop, begin, {}, nullptr, false); !s) return s;

  // Rolls back on every way out that did not commit, a throwing callback included. SQLite ends
  // the transaction by itself after some failures (an interrupted write, a full disk), so only
  // roll back while one is still open.
  struct Rollback {
    Database& db;
    bool armed = true;
    ~Rollback() {
      if (armed && db.db_ != nullptr && sqlite3_get_autocommit(db.db_) == 0) {
        (void)db.run(neverStop(), "ROLLBACK", {}, nullptr, false);
      }
    }
  } rollback{*this};

  if (auto s = body(); !s) return s;
  if (reads && sqlite3_get_autocommit(db_) != 0) return core::ok();
  auto c = run(neverStop(), "COMMIT", {}, nullptr, false);
  if (c) rollback.armed = false;
  return c;
}

core::Status Database::transaction(std::stop_token stop,
                                   const std::function<core::Status(Tx&)>& fn) {
  Hold hold(*this);
  Tx tx(*this, stop);
  return runTransaction(stop, "BEGIN IMMEDIATE", false, [&] { return fn(tx); });
}

core::Status Database::readTransaction(std::stop_token stop,
                                       const std::function<core::Status(ReadTx&)>& fn) {
  Hold hold(*this);
  ReadTx tx(*this, stop);
  // BEGIN takes no lock yet; the snapshot starts with fn's first read and ends at COMMIT.
  return runTransaction(stop, "BEGIN", true, [&] {
    struct ReadOnly {
      Database& db;
      explicit ReadOnly(Database& d) : db(d) { db.readOnly_ = true; }
      ~ReadOnly() { db.readOnly_ = false; }
    } readOnly{*this};
    return fn(tx);
  });
}

core::Status Database::close() {
  Hold hold(*this);
  if (db_ == nullptr) return core::fail(detail::closedError());
  for (auto& [text, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return core::fail(detail::errorFrom(db_, rc));
  db_ = nullptr;
  return core::ok();
}

core::Result<ExecResult> Database::Tx::exec(std::string_view sql,
                                            std::initializer_list<Value> params) {
  db_.assertHeld();
  return db_.runExec(stop_, sql, params);
}

core::Status Database::ReadTx::query(std::string_view sql, std::initializer_list<Value> params,
                                     const RowFn& fn) {
  db_.assertHeld();
  return db_.run(stop_, sql, params, &fn, false);
}

core::Status Database::ReadTx::queryRow(std::string_view sql, std::initializer_list<Value> params,
                                        const RowFn& fn) {
  db_.assertHeld();
  std::int64_t rows = 0;
  if (auto s = db_.run(stop_, sql, params, &fn, true, &rows); !s) return s;
  if (rows == 0) return core::fail(core::Error::notFound("sql: no rows in result set"));
  return core::ok();
}

core::Status Database::quickCheck(const std::string& path) {
  // quick_check reads every page and the structure of every b-tree, but skips the index
  // contents; it answers one row "ok", or one row per problem found (at most the first few).
  std::string problems;
  int found = 0;
  auto q = query(neverStop(), "PRAGMA quick_check(5)", {}, [&](const Row& row) -> core::Status {
    std::string line = row.text(0);
    if (line == "ok") return core::ok();
    if (found++ > 0) problems += "; ";
    problems += line;
    return core::ok();
  });
  // Damage that stops the check itself is damage all the same. A file that is no database at
  // all fails the read with its own error, which the caller reports with the file's name.
  if (!q) {
    if ((sqlite3_errcode(db_) & 0xff) != SQLITE_CORRUPT) return q;
    problems = q.error().message();
  } else if (found == 0) {
    return core::ok();
  }
  return core::fail(
      core::Error::other("database " + path + " is damaged (integrity check failed): " + problems));
}

core::Result<std::unique_ptr<Database>> Open(const std::string& path) {
  if (path.empty()) return core::fail(core::Error::invalid("open database: empty path"));
  if (path.find('\0') != std::string::npos) {
    return core::fail(core::Error::invalid("open database: path contains a NUL byte"));
  }
  if (auto s = core::mkdirAll(core::dirName(path), 0755); !s) return core::fail(s.error());

  // This SQLite build reads "file:" names as URIs with options; a relative name that happens
  // to start that way is made explicit so that exactly the named file is opened.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    core::Error err = detail::errorFrom(raw, rc);
    sqlite3_close(raw);
    return core::fail(std::move(err));
  }

  // Nothing is written before the file has passed its check: no settings, no schema, and no
  // checkpoint of a write-ahead log at the close that follows a failed check.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::unique_ptr<Database> db(new Database(raw));
  if (auto s = db->quickCheck(path); !s) {
    (void)db->close();
    return core::fail(s.error());
  }
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  if (auto s = registerFunctions(raw); !s) {
    (void)db->close();
    return core::fail(s.error());
  }
  if (auto s = db->execScript(neverStop(), kConnectionSettings); !s) {
    (void)db->close();
    return core::fail(s.error());
  }
  if (auto s = db->execScript(neverStop(), kSchema); !s) {
    (void)db->close();
    return core::fail(s.error().wrap("migrate music database: "));
  }
  for (const Migration& m : kMigrationSteps) {
    std::int64_t present = 0;
    auto s = db->queryRow(neverStop(), m.check, {}, [&](const Row& row) -> core::Status {
      present = row.int64(0);
      return core::ok();
    });
    if (s && present == 0) s = db->execScript(neverStop(), m.statement);
    if (!s) {
      (void)db->close();
      return core::fail(s.error().wrap("migrate music database: "));
    }
  }
  return db;
}

}  // namespace musicdb
