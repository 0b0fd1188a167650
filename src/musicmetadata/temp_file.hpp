#pragma once
// TempFile: a file created under a fresh random name in a folder, removed again unless it is
// moved into place. A download writes here first so that its target never holds half a file.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace musicmetadata {

class TempFile {
 public:
  // Create makes dir/<prefix><random> with O_EXCL and O_CLOEXEC (mode 0644), retrying with
  // another name when one is taken. Errors: those of open(2).
  static core::Result<TempFile> Create(const std::string& dir, std::string_view prefix);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file if still open and removes it unless renameTo succeeded.
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // close closes the descriptor and reports close(2)'s error; the file stays until renamed or
  // destroyed.
  core::Status close();
  // renameTo moves the file to target (same folder, so one atomic rename); from then on the
  // destructor leaves it alone.
  core::Status renameTo(const std::string& target);

 private:
  TempFile(core::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  core::UniqueFd fd_;
  std::string path_;
  bool kept_ = false;
};

}  // namespace musicmetadata
