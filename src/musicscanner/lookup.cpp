#include "musicscanner/lookup.hpp"

#include <algorithm>

namespace musicscanner {

void lookAhead(musicdb::Database& db, const std::stop_token& stop, const Lookup& lookup,
               const std::vector<Entry*>& files) {
  for (std::size_t from = 0; from < files.size(); from += kLookAheadBatch) {
    const std::size_t to = std::min(files.size(), from + kLookAheadBatch);
    auto batch = db.readTransaction(stop, [&](musicdb::Database::ReadTx& tx) -> core::Status {
      for (std::size_t i = from; i < to; ++i) {
        Entry& e = *files[i];
        bool same = false;
        auto found = tx.queryRow(lookup.sql, {musicdb::val(e.path)},
                                 [&](const musicdb::Row& row) -> core::Status {
                                   same = lookup.sameFile(row, e.info);
                                   return core::ok();
                                 });
        if (!found && !found.error().isNotFound()) return found;
        e.info.note = int(found && same ? Stored::Unchanged : Stored::Changed);
      }
      return core::ok();
    });
    // A batch that failed leaves its remaining files Unknown; the next batch may still work,
    // but a fired token will not.
    if (!batch && stop.stop_requested()) return;
  }
}

}  // namespace musicscanner
