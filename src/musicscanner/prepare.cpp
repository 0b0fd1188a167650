// The first half of an import: everything slow that writes no row, so that several files can
// be read at once while the run writes their rows in walk order.
#include <utility>

#include "musicscanner/covers.hpp"
#include "musicscanner/hash.hpp"
#include "musicscanner/lookup.hpp"
#include "musicscanner/paths.hpp"
#include "musicscanner/run_state.hpp"
#include "musicscanner/scanner.hpp"

namespace musicscanner {

Scanner::Prepared Scanner::prepare(std::stop_token stop, const RunState& rs,
                                   const std::string& path, const FileInfo& info,
                                   bool audiobook) const {
  Prepared p;
  // A file whose turn comes after the run was cancelled is not touched at all.
  if (stop.stop_requested()) {
    p.started = false;
    p.same = core::fail(core::Error::canceled());
    return p;
  }
  p.same = unchanged(db_, stop, audiobook ? kChapterLookup : kTrackLookup, path, info);
  if (!p.same || *p.same) return p;

  p.probe = musicmeta::ProbeMedia(stop, rs.cfg.FFprobePath, path, rs.limits.probe);
  if (!p.probe) return p;
  // A file without a picture gets no extraction attempt, and a picture too large to decode
  // within the memory bound is left out; the row is stored either way.
  const musicmeta::PictureInfo& pic = p.probe->picture;
  if (pic.present && pic.pixels <= musicmeta::kMaxPicturePixels) {
    const std::string folder =
        joinPath(dirPath(rs.cfg.DatabasePath), audiobook ? "audiobook-covers" : "covers");
    if (auto c = makeCover(stop, rs.cfg.FFmpegPath, path, folder, rs.limits.cover)) {
      p.cover = std::move(*c);
    }
  }
  p.hash = quickHash(path, info.size).value_or(std::string());
  return p;
}

}  // namespace musicscanner
