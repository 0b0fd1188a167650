// The audiobook import: one chapter file into its row of audiobook_chapters. The book is the
// first-level folder below the audiobook folder (the folder itself for files lying in it), so
// per-disc subfolders belong to their book.
#include <utility>

#include "musicscanner/covers.hpp"
#include "musicscanner/lookup.hpp"
#include "musicscanner/paths.hpp"
#include "musicscanner/run_state.hpp"
#include "musicscanner/scanner.hpp"

namespace musicscanner {

using musicdb::val;

namespace {

std::string bookFolder(const std::string& absFolder, const std::string& path) {
  std::string rel = relPath(absFolder, path);
  auto slash = rel.find('/');
  if (slash == std::string::npos) return absFolder;
  return joinPath(absFolder, std::string_view(rel).substr(0, slash));
}

}  // namespace

core::Result<bool> Scanner::processAudiobook(const RunState& rs, Writes& w,
                                             const std::string& folder, const std::string& path,
                                             const FileInfo& info, Prepared& prep) {
  const config::Config& cfg = rs.cfg;
  if (!prep.same) return core::fail(prep.same.error());
  if (*prep.same) return false;
  if (!prep.probe) return core::fail(prep.probe.error());
  const musicmeta::ProbeResult& probe = prep.probe->info;

  const std::string book = bookFolder(absPath(folder, rs.cwd), path);
  const std::string bookTitle = baseElem(book);
  const std::string filename = baseElem(path);
  std::string title = probe.Title.empty() ? stripExt(filename) : probe.Title;

  auto stored = w.exec(
      "INSERT INTO audiobook_chapters(path,filename,book_path,book_title,title,duration,"
      "container,size,modified_at,hash) VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(path) DO UPDATE "
      "SET filename=excluded.filename,book_path=excluded.book_path,book_title=excluded."
      "book_title,title=excluded.title,duration=excluded.duration,container=excluded.container,"
      "size=excluded.size,modified_at=excluded.modified_at,hash=excluded.hash",
      {val(path), val(filename), val(book), val(bookTitle), val(title), val(probe.Duration),
       val(probe.Container), val(info.size), val(info.mtime), val(prep.hash)});
  if (!stored) return core::fail(stored.error());

  std::int64_t id = 0;
  auto idRead = w.queryRow("SELECT id FROM audiobook_chapters WHERE path=?", {val(path)},
                           [&](const musicdb::Row& row) -> core::Status {
                             id = row.int64(0);
                             return core::ok();
                           });
  if (idRead) {
    // The marks are those of the file as it is now: a changed file brings its own.
    (void)w.exec("DELETE FROM chapter_marks WHERE chapter_id=?", {val(id)});
    for (std::size_t i = 0; i < probe.Marks.size(); ++i) {
      (void)w.exec("INSERT INTO chapter_marks(chapter_id,position,start,title) VALUES(?,?,?,?)",
                   {val(id), val(static_cast<std::int64_t>(i)), val(probe.Marks[i].Start),
                    val(probe.Marks[i].Title)});
    }
  }
  if (idRead && !prep.cover.empty()) {
    std::string cover = coverFile(cfg.DatabasePath, "audiobook-covers", id);
    if (prep.cover.place(cover)) {
      // The newest picture of any chapter becomes the cover of the whole book.
      (void)w.exec("UPDATE audiobook_chapters SET cover=? WHERE book_path=?",
                   {val(cover), val(book)});
    }
  }
  return true;
}

}  // namespace musicscanner
