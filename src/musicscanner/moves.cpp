#include "musicscanner/moves.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include "musicscanner/paths.hpp"

namespace musicscanner {

namespace {

std::string parentName(std::string_view path) { return baseElem(dirPath(path)); }

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> pairMoves(
    const std::vector<MoveCandidate>& vanished, const std::vector<MoveCandidate>& added) {
  using Key = std::pair<std::int64_t, std::string_view>;
  std::map<Key, std::vector<std::size_t>> groups;
  for (std::size_t j = 0; j < added.size(); ++j) {
    if (!added[j].hash.empty()) groups[{added[j].size, added[j].hash}].push_back(j);
  }
  std::vector<std::size_t> order(vanished.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return vanished[a].path < vanished[b].path; });

  std::vector<bool> taken(added.size(), false);
  std::vector<bool> matched(vanished.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Three rounds, from the closest likeness to the loosest, so a looser match never takes the
  // file a closer one would have had.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i : order) {
      const MoveCandidate& v = vanished[i];
      if (matched[i] || v.hash.empty()) continue;
      auto g = groups.find(Key{v.size, v.hash});
      if (g == groups.end()) continue;
      const std::string name = baseElem(v.path);
      const std::string parent = parentName(v.path);
      std::size_t best = added.size();
      for (std::size_t j : g->second) {
        if (taken[j]) continue;
        const bool sameName = baseElem(added[j].path) == name;
        const bool fits = round == 0   ? sameName && parentName(added[j].path) == parent
                          : round == 1 ? sameName
                                       : true;
        if (fits && (best == added.size() || added[j].path < added[best].path)) best = j;
      }
      if (best == added.size()) continue;
      taken[best] = true;
      matched[i] = true;
      pairs.emplace_back(i, best);
    }
  }
  return pairs;
}

}  // namespace musicscanner

// ---- carrying rows over ------------------------------------------------------------------------

#include <cstdio>

#include "musicscanner/covers.hpp"
#include "musicscanner/scanner.hpp"

namespace musicscanner {

namespace {

using musicdb::val;

// The moved row takes the new file's path, tags and technical columns; the user's columns, the
// id and the time it was first added stay. A cover found in the new file replaces the old one.
// The added row first steps aside (a path no real file has: stored paths start with '/'), as
// path is unique, and goes once its columns are copied.
constexpr std::string_view kStepAside[2] = {
    "UPDATE tracks SET path=char(1)||path WHERE id=?",
    "UPDATE audiobook_chapters SET path=char(1)||path WHERE id=?"};
constexpr std::string_view kTakeOver[2] = {
    "UPDATE tracks AS o SET path=substr(n.path,2),filename=n.filename,title=n.title,artist="
    "n.artist,album_artist=n.album_artist,album=n.album,genre=n.genre,year=n.year,track_number="
    "n.track_number,disc_number=n.disc_number,duration=n.duration,codec=n.codec,bitrate="
    "n.bitrate,sample_rate=n.sample_rate,channels=n.channels,container=n.container,size=n.size,"
    "hash=n.hash,modified_at=n.modified_at,cover=CASE WHEN n.cover<>'' THEN n.cover ELSE "
    "o.cover END FROM tracks AS n WHERE o.id=? AND n.id=?",
    "UPDATE audiobook_chapters AS o SET path=substr(n.path,2),filename=n.filename,book_path="
    "n.book_path,book_title=n.book_title,title=n.title,duration=n.duration,container="
    "n.container,size=n.size,hash=n.hash,modified_at=n.modified_at,cover=CASE WHEN n.cover<>'' "
    "THEN n.cover ELSE o.cover END FROM audiobook_chapters AS n WHERE o.id=? AND n.id=?"};
constexpr std::string_view kDropAdded[2] = {"DELETE FROM tracks WHERE id=?",
                                            "DELETE FROM audiobook_chapters WHERE id=?"};
constexpr std::string_view kAdded[2] = {
    "SELECT id,path,size,hash FROM tracks WHERE id>? AND hash<>''",
    "SELECT id,path,size,hash FROM audiobook_chapters WHERE id>? AND hash<>''"};
constexpr std::string_view kRelink[2] = {
    "UPDATE tracks SET cover=? WHERE cover=?", "UPDATE audiobook_chapters SET cover=? WHERE cover=?"};
constexpr std::string_view kCoverFolder[2] = {"covers", "audiobook-covers"};

}  // namespace

std::vector<bool> Scanner::carryMoves(std::stop_token stop, bool audiobooks,
                                      const std::string& databasePath,
                                      const std::vector<MoveCandidate>& gone,
                                      std::int64_t lastId) {
  const int t = audiobooks ? 1 : 0;
  std::vector<bool> moved(gone.size(), false);
  if (gone.empty()) return moved;
  std::vector<MoveCandidate> added;
  auto q = db_.query(stop, kAdded[t], {val(lastId)}, [&](const musicdb::Row& row) -> core::Status {
    added.push_back({row.int64(0), row.text(1), row.int64(2), row.text(3)});
    return core::ok();
  });
  if (!q || added.empty()) return moved;

  for (auto [i, j] : pairMoves(gone, added)) {
    const std::int64_t oldId = gone[i].id;
    const std::int64_t newId = added[j].id;
    auto tx = db_.transaction(stop, [&](musicdb::Database::Tx& tx) -> core::Status {
      if (auto r = tx.exec(kStepAside[t], {val(newId)}); !r) return core::fail(r.error());
      auto r = tx.exec(kTakeOver[t], {val(oldId), val(newId)});
      if (!r) return core::fail(r.error());
      if (r->changes != 1) return core::fail(core::Error::notFound("moved row"));
      if (auto d = tx.exec(kDropAdded[t], {val(newId)}); !d) return core::fail(d.error());
      return core::ok();
    });
    if (!tx) {
      log_.warn("moved file keeps a new row", {{"from", gone[i].path}, {"to", added[j].path},
                                              {"error", tx.error()}});
      continue;
    }
    moved[i] = true;
    log_.info("file moved, its row follows it",
              {{"from", gone[i].path}, {"to", added[j].path}, {"id", oldId}});

    // The picture extracted for the added row is named by its id, which a later import may be
    // given again: it moves to the name of the row that lives on.
    const std::string from = coverFile(databasePath, kCoverFolder[t], newId);
    const std::string to = coverFile(databasePath, kCoverFolder[t], oldId);
    if (std::rename(from.c_str(), to.c_str()) == 0) {
      (void)db_.exec(std::stop_token{}, kRelink[t], {val(to), val(from)});
    }
  }
  return moved;
}

}  // namespace musicscanner
