/*
 * Compares stored rows with walked files by size and modification time. lookAhead answers for many
 * files per transaction and leaves each answer in the entry's info.note; unchanged later reads
 * that note and queries only when it is still Unknown. Both go through lookOne, so they judge a
 * file alike.
 */
#include "musicscanner/lookup.hpp"

#include <algorithm>

namespace musicscanner {
namespace {

// lookOne runs the lookup for one file inside a read transaction.
core::Result<Stored> lookOne(musicdb::Database::ReadTx& tx, const Lookup& lookup,
                             const std::string& path, const FileInfo& info) {
  bool same = false;
  auto found =
      tx.queryRow(lookup.sql, {musicdb::val(path)}, [&](const musicdb::Row& row) -> core::Status {
        same = lookup.sameFile(row, info);
        return core::ok();
      });
  // A missing row is an answer, not a failure: found is false and the file counts as Changed.
  if (!found && !found.error().isNotFound()) return core::fail(found.error());
  return found && same ? Stored::Unchanged : Stored::Changed;
}

}  // namespace

void lookAhead(musicdb::Database& db, const std::stop_token& stop, const Lookup& lookup,
               const std::vector<Entry*>& files) {
  for (std::size_t from = 0; from < files.size(); from += kLookAheadBatch) {
    // With 600 files the batches cover indexes 0 to 255, 256 to 511 and 512 to 599.
    const std::size_t to = std::min(files.size(), from + kLookAheadBatch);
    auto batch = db.readTransaction(stop, [&](musicdb::Database::ReadTx& tx) -> core::Status {
      for (std::size_t i = from; i < to; ++i) {
        Entry& e = *files[i];
        auto stored = lookOne(tx, lookup, e.path, e.info);
        if (!stored) return core::fail(stored.error());
        // Noted at once, so answers gained before a later failure in the same batch are kept.
        e.info.note = int(*stored);
      }
      return core::ok();
    });
    // A batch that failed leaves its remaining files Unknown; the next batch may still work,
    // but a fired token will not.
    if (!batch && stop.stop_requested()) return;
  }
}

core::Result<bool> unchanged(musicdb::Database& db, const std::stop_token& stop,
                             const Lookup& lookup, const std::string& path, const FileInfo& info) {
  Stored stored = storedOf(info);
  if (stored == Stored::Unknown) {
    auto st = db.readTransaction(stop, [&](musicdb::Database::ReadTx& tx) -> core::Status {
      auto r = lookOne(tx, lookup, path, info);
      if (!r) return core::fail(r.error());
      // Kept only in the local: info is const, so its note stays Unknown and a repeated call would
      // query again.
      stored = *r;
      return core::ok();
    });
    if (!st) return core::fail(st.error());
  }
  return stored == Stored::Unchanged;
}

}  // namespace musicscanner
