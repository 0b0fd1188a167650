#pragma once
// The library database: one SQLite connection for the whole process behind one mutex.
//
// Thread contract: every method may be called from any thread. A call holds the mutex while it
// binds, steps and reads its rows, then releases it, so statements of all threads run one after
// another and no prepared statement or the connection is ever used by two threads at once. A
// row callback (or a transaction callback) must not issue a statement on the Database itself:
// that is a programming fault and throws std::logic_error instead of deadlocking. Inside a
// transaction, use the Tx (or ReadTx) it is given.
//
// Transactions hold the mutex from BEGIN to COMMIT, so every other thread's statements wait
// until the callback returns: a callback does database work only, never a tool run, a network
// call or a wait for another thread (which might itself be waiting for the connection).
//
// Prepared statements are cached by SQL text (the texts are fixed in the code, so the cache
// stays small; it is emptied should it ever pass a few hundred entries). Every call takes a
// std::stop_token: it is checked before the statement starts and, through SQLite's progress
// handler, every thousand virtual-machine steps while it runs; a fired token ends the call with
// core::Error::canceled(), unwrapped. The handler only ever looks at the token of the call that
// holds the mutex, so a cancellation can never reach another caller's statement. A wait for a
// lock held by another process (up to the 5 s busy time-out) is not cut short by the token.
//
// Error kinds: Canceled, Constraint (SQLITE_CONSTRAINT*), Busy (SQLITE_BUSY/LOCKED after the
// busy time-out), NotFound (queryRow with no row), Invalid (wrong number of parameters, more
// than one statement in exec/query), Io (SQLite's I/O, open, full-disk and read-only codes),
// Other for everything else, including calls after close(). Messages are SQLite's own text.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace musicdb {

// A bound parameter. Text is a view of the caller's string, bound without copying: build the
// values inside the call expression (as in db.exec(stop, sql, {val(name)})) so they outlive it.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

// Helpers so that callers can pass ints, bools, strings and optionals directly.
inline Value val(std::nullptr_t) { return nullptr; }
inline Value val(bool b) { return std::int64_t{b ? 1 : 0}; }
inline Value val(int v) { return std::int64_t{v}; }
inline Value val(long v) { return std::int64_t{v}; }
inline Value val(long long v) { return std::int64_t{v}; }
// Unsigned counts and sizes (size_t, file sizes): stored as SQLite's signed 64-bit integer.
inline Value val(unsigned v) { return static_cast<std::int64_t>(v); }
inline Value val(unsigned long v) { return static_cast<std::int64_t>(v); }
inline Value val(unsigned long long v) { return static_cast<std::int64_t>(v); }
inline Value val(double v) { return v; }
inline Value val(std::string_view v) { return v; }
inline Value val(const std::string& v) { return std::string_view(v); }
inline Value val(const char* v) { return std::string_view(v); }
template <class T>
Value val(const std::optional<T>& v) {
  return v ? val(*v) : Value(nullptr);
}

// A view of the current result row, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int columns() const;
  bool isNull(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string_view textView(int col) const;  // valid until the next step
  int type(int col) const;                   // SQLITE_INTEGER, SQLITE_FLOAT, ...

 private:
  sqlite3_stmt* st_;
};

struct ExecResult {
  std::int64_t changes = 0;       // rows changed by this statement
  std::int64_t lastInsertId = 0;  // rowid of the last insert on the connection
};

// RowFn returns a Status; an error stops stepping and is returned by query as it is.
using RowFn = std::function<core::Status(const Row&)>;

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // exec runs one statement with the given parameters (the count must match the statement).
  core::Result<ExecResult> exec(std::stop_token stop, std::string_view sql,
                                std::initializer_list<Value> params = {});
  // query runs one statement and calls fn for each row, holding the connection throughout.
  core::Status query(std::stop_token stop, std::string_view sql,
                     std::initializer_list<Value> params, const RowFn& fn);
  // queryRow calls fn for the first row only (the rest are not read); no row is a NotFound
  // error ("sql: no rows in result set").
  core::Status queryRow(std::stop_token stop, std::string_view sql,
                        std::initializer_list<Value> params, const RowFn& fn);
  // execScript runs several statements in one call (no parameters, no cache). A failure stops
  // at the failing statement; the ones before it stay done.
  core::Status execScript(std::stop_token stop, std::string_view sql);

  // transaction runs fn between BEGIN IMMEDIATE and COMMIT (ROLLBACK when fn fails, when the
  // commit fails or when fn throws) while holding the connection; fn must use the Tx it is
  // given, never the Database. fn's error is returned as it is. COMMIT and ROLLBACK themselves
  // ignore the token: once fn has succeeded its work is kept.
  class ReadTx;
  class Tx;
  core::Status transaction(std::stop_token stop, const std::function<core::Status(Tx&)>& fn);

  // readTransaction runs fn inside one deferred read transaction (BEGIN ... COMMIT) while
  // holding the connection, for a batch of lookups that would otherwise each pay for a read
  // transaction of their own (SQLite takes and drops its locks for every statement outside
  // one). Every query of fn reads the same snapshot: it is taken at fn's first read, and
  // writes committed by other processes after that are not seen until fn returns. fn may only
  // read: a statement that would write fails with Invalid and changes nothing. fn's error is
  // returned as it is; a fired token fails the call before fn runs, and the queries of fn with
  // Canceled. The transaction ends on every way out (a throwing fn included), and it takes no
  // write lock, so writers of other processes are not held up (only checkpoints wait for it).
  // Keep fn short: the other threads of this process wait for the connection meanwhile.
  core::Status readTransaction(std::stop_token stop,
                               const std::function<core::Status(ReadTx&)>& fn);

  // close finalizes every cached statement and closes the connection; later calls (close
  // included) fail with "sql: database is closed". The destructor closes a Database still open.
  core::Status close();

  // The raw handle, for the few places that need SQLite directly (tests only; not locked).
  sqlite3* raw() { return db_; }

 private:
  friend core::Result<std::unique_ptr<Database>> Open(const std::string& path);
  // quickCheck runs SQLite's quick integrity check; Other "database <path> is damaged ..."
  // naming the first problems when it finds any.
  core::Status quickCheck(const std::string& path);
  explicit Database(sqlite3* db);

  class Hold;
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // The helpers below expect the mutex to be held by the calling thread.
  core::Result<sqlite3_stmt*> prepared(std::string_view sql);
  // run executes one statement; fn (may be null) sees each row, or only the first when
  // firstOnly; rows reports how many rows fn saw.
  core::Status run(const std::stop_token& stop, std::string_view sql,
                   std::initializer_list<Value> params, const RowFn* fn, bool firstOnly,
                   std::int64_t* rows = nullptr);
  core::Result<ExecResult> runExec(const std::stop_token& stop, std::string_view sql,
                                   std::initializer_list<Value> params);
  core::Status runScript(const std::stop_token& stop, std::string_view sql);
  // runTransaction runs body between begin and COMMIT, rolling back on every other way out.
  // A read transaction that SQLite already ended by itself (after a failed read) has nothing
  // left to commit: its reads stand.
  core::Status runTransaction(const std::stop_token& stop, std::string_view begin, bool reads,
                              const std::function<core::Status()>& body);
  void assertHeld() const;
  static int onProgress(void* self);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> cache_;
  // The thread holding mu_, to turn a re-entrant call into an error rather than a deadlock.
  std::atomic<std::thread::id> owner_{};
  // The token of the statement running now; read by the progress handler on the same thread.
  const std::stop_token* running_ = nullptr;
  // Set while a read transaction's callback runs: statements that would write are refused.
  bool readOnly_ = false;
};

// ReadTx gives the reads of a transaction; it is only valid inside the callback of
// readTransaction() or transaction(). Its statements run under the token of that call.
class Database::ReadTx {
 public:
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

  core::Status query(std::string_view sql, std::initializer_list<Value> params, const RowFn& fn);
  core::Status queryRow(std::string_view sql, std::initializer_list<Value> params, const RowFn& fn);

 protected:
  friend class Database;
  explicit ReadTx(Database& db, std::stop_token stop) : db_(db), stop_(std::move(stop)) {}
  ~ReadTx() = default;
  Database& db_;
  std::stop_token stop_;
};

// Tx adds writes; it is only valid inside transaction()'s callback.
class Database::Tx : public ReadTx {
 public:
  core::Result<ExecResult> exec(std::string_view sql, std::initializer_list<Value> params = {});

 private:
  friend class Database;
  explicit Tx(Database& db, std::stop_token stop) : ReadTx(db, std::move(stop)) {}
};

// Open creates the folder of path (0755; its error returned unchanged), opens the SQLite file at
// exactly that path (never read as a "file:" URI), runs "PRAGMA quick_check" before anything is
// written (a damaged file fails with Other "database <path> is damaged (integrity check
// failed): <problems>" and is left as it was, write-ahead log included), applies "PRAGMA
// journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;" (its error returned
// unchanged: a file that is not a database fails here) and the schema (errors wrapped "migrate
// music database: "). On failure nothing stays open. An empty path is Invalid: SQLite would open a
// throw-away temporary database and the library would silently be lost at exit.
core::Result<std::unique_ptr<Database>> Open(const std::string& path);

}  // namespace musicdb
