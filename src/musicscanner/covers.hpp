#pragma once
// Cover picture files beside the database: "covers/<track id>.jpg" and
// "audiobook-covers/<chapter id>.jpg".
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace musicscanner {

// coverFile names the picture of a row: the folder of databasePath joined with folder and the
// id's digits plus ".jpg". A relative databasePath gives a relative file name.
std::string coverFile(const std::string& databasePath, std::string_view folder, std::int64_t id);

// CoverDraft is a cover picture made before its row's id is known: the JPEG bytes of the
// in-process reader, or the file the tool wrote under a temporary name in the cover folder.
// place puts it at its final name; a temporary file that was never placed is removed with the
// draft, so an interrupted import leaves nothing behind. Move-only.
class CoverDraft {
 public:
  CoverDraft() = default;
  static CoverDraft fromBytes(std::string jpeg);
  static CoverDraft fromFile(std::string tempPath);
  CoverDraft(CoverDraft&& o) noexcept;
  CoverDraft& operator=(CoverDraft&& o) noexcept;
  CoverDraft(const CoverDraft&) = delete;
  CoverDraft& operator=(const CoverDraft&) = delete;
  ~CoverDraft();

  bool empty() const { return bytes_.empty() && temp_.empty(); }
  // place writes or renames the picture to target. Bytes go to a temporary file next to target
  // first, so a failed write never leaves a truncated image where a good one was.
  // Errors: the write's or the rename's.
  core::Status place(const std::string& target);

 private:
  void discard();
  std::string bytes_;
  std::string temp_;
};

// makeCover extracts the embedded picture of audioPath into a draft for coverFolder (created
// 0755 when missing): in-process when ffmpeg is the default name, with the tool otherwise (to
// a temporary file in coverFolder).
// Errors: ExtractCover's or CoverPicture's, or the temporary file's.
core::Result<CoverDraft> makeCover(std::stop_token stop, const std::string& ffmpeg,
                                   const std::string& audioPath, const std::string& coverFolder,
                                   std::chrono::milliseconds limit);

}  // namespace musicscanner
