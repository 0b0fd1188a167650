#pragma once
// The change test of the imports: is a file's stored row still in step with what the walk saw
// (same size, same modification second)? A re-scan of an unchanged library is almost nothing
// but this test, so the scan runs it for a whole folder at a time, inside read transactions,
// and the imports then take the answers one file at a time.
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "musicdb/database.hpp"
#include "musicscanner/walk.hpp"

namespace musicscanner {

// One lookup statement and where its row holds size and modification time (the next column).
struct Lookup {
  std::string_view sql;
  int sizeColumn;

  bool sameFile(const musicdb::Row& row, const FileInfo& info) const {
    return row.int64(sizeColumn) == info.size && row.int64(sizeColumn + 1) == info.mtime;
  }
};

inline constexpr Lookup kTrackLookup{"SELECT id,size,modified_at FROM tracks WHERE path=?", 1};
inline constexpr Lookup kChapterLookup{
    "SELECT size,modified_at FROM audiobook_chapters WHERE path=?", 0};

// What a lookup run ahead learnt about a file, kept in its FileInfo::note.
enum class Stored : int {
  Unknown = 0,  // not looked up (or the lookup failed): the import looks for itself
  Unchanged,    // the row matches: nothing to do
  Changed,      // no row, or one that differs: import the file
};

inline Stored storedOf(const FileInfo& info) { return static_cast<Stored>(info.note); }

// lookAhead runs the lookup for each of files and notes the answer in its info, at most
// kLookAheadBatch per read transaction so that the connection is free again for other threads
// after every batch. A failed lookup (other than a missing row) ends its batch; the files not
// answered stay Unknown, so that their import meets the failure itself. A fired token ends the
// looking.
inline constexpr std::size_t kLookAheadBatch = 256;
void lookAhead(musicdb::Database& db, const std::stop_token& stop, const Lookup& lookup,
               const std::vector<Entry*>& files);

// unchanged answers the change test for one file that an import is about to take: from the
// note a look-ahead left in info, or else by running the lookup itself. A missing row counts as
// changed; any other failure of the lookup is returned.
core::Result<bool> unchanged(musicdb::Database& db, const std::stop_token& stop,
                             const Lookup& lookup, const std::string& path, const FileInfo& info);

}  // namespace musicscanner
