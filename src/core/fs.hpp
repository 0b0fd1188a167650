#pragma once
// File-system helpers: an owned file descriptor and folder creation.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace core {

// UniqueFd owns one file descriptor and closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// mkdirAll creates path and its missing parents with the given mode; an existing folder is
// fine. An empty path needs nothing.
Status mkdirAll(std::string_view path, mode_t mode = 0755);
// dirName returns the folder part of a path ("" when it has none, "/" for a root file).
std::string dirName(std::string_view path);
// baseName returns the last element of a path.
std::string baseName(std::string_view path);
// writeAll writes every byte, retrying on short writes and EINTR.
Status writeAll(int fd, std::string_view data);
// readFile reads a whole file (used for small files only).
Result<std::string> readFile(const std::string& path);

}  // namespace core
