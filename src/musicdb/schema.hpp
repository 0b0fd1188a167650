#pragma once
// The one schema of the library database and the connection settings applied on every open.
#include <string_view>

namespace musicdb {

// Run as one batch right after the connection is made, on every open.
extern const std::string_view kConnectionSettings;

// Every statement is "IF NOT EXISTS": opening an existing library leaves its tables and indexes
// exactly as they are, so the same batch serves a fresh file and every later start.
extern const std::string_view kSchema;

// The columns added to tables after their first release: the check counts the column (0 when it
// is missing), the statement adds it.
extern const std::string_view kChapterHashCheck;
extern const std::string_view kChapterHashColumn;

}  // namespace musicdb
