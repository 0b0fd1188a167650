/*
 * Maps SQLite result codes onto the program's error kinds, binds parameters to a prepared
 * statement and reads typed values from its current row. A caller binds first through bindAll,
 * then steps the statement and reads each row through Row, which holds only the statement handle
 * and so shows whatever row that statement is on. A failed bind comes back as an error built by
 * errorFrom.
 */
#include "musicdb/statement.hpp"

#include <string>
#include <type_traits>

namespace musicdb::detail {

core::Error errorFrom(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the latest failed call on this connection, so errorFrom has to run
  // before another SQLite call replaces the text. Without a connection only the general text for
  // rc is left.
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code; extended codes add detail above it. A UNIQUE violation is
  // 2067 (0x813), and its low byte 0x13 is 19, SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      return core::Error(core::ErrorKind::Constraint, std::move(msg));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return core::Error(core::ErrorKind::Busy, std::move(msg));
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_READONLY:
      return core::Error(core::ErrorKind::Io, std::move(msg));
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return core::Error(core::ErrorKind::Permission, std::move(msg));
    default:
      return core::Error(core::ErrorKind::Other, std::move(msg));
  }
}

core::Error closedError() { return core::Error::other("sql: database is closed"); }

core::Status bindAll(sqlite3* db, sqlite3_stmt* st, std::initializer_list<Value> params) {
  const int want = sqlite3_bind_parameter_count(st);
  if (static_cast<std::size_t>(want) != params.size()) {
    return core::fail(core::Error::invalid("sql: expected " + std::to_string(want) +
                                           " arguments, got " + std::to_string(params.size())));
  }
  int i = 0;
  // SQLite numbers parameters from 1, so i is raised before its value is bound.
  for (const Value& v : params) {
    ++i;
    int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(st, i);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(st, i, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(st, i, x);
          } else {
            // A default string_view has no data pointer; SQLite would store that as NULL,
            // while the caller meant the empty text.
            const char* data = x.data() != nullptr ? x.data() : "";
            return sqlite3_bind_text64(st, i, data, x.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        v);
    if (rc != SQLITE_OK) return core::fail(errorFrom(db, rc));
  }
  return core::ok();
}

}  // namespace musicdb::detail

namespace musicdb {

int Row::columns() const { return sqlite3_column_count(st_); }
bool Row::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::int64_t Row::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Row::real(int col) const { return sqlite3_column_double(st_, col); }
int Row::type(int col) const { return sqlite3_column_type(st_, col); }
std::string Row::text(int col) const { return std::string(textView(col)); }

// The view points into SQLite's own memory and lasts only until the next step, reset or conversion
// of that column; text() makes a copy to keep. NULL and empty text both give an empty view, and
// isNull tells them apart.
std::string_view Row::textView(int col) const {
  // Text first, then its length: the order SQLite asks for when a conversion may happen.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

}  // namespace musicdb
