/*
 * Gives a file a random name and ties its removal to an object's lifetime. Until renameTo
 * succeeds, kept_ stays false and the destructor unlinks the path, so an early return cleans up
 * after itself. Calling close before renameTo shows the caller a late write error while the target
 * is still untouched.
 */
#include "musicmetadata/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace musicmetadata {

core::Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::random_device rd;
  std::string base = dir.empty() ? std::string() : dir + "/";
  base.append(prefix);
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Sixteen hexadecimal digits and the terminating zero.
    char name[17];
    const unsigned long long r = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    std::snprintf(name, sizeof name, "%016llx", r);
    std::string path = base + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return TempFile(core::UniqueFd(fd), std::move(path));
    err = errno;
    // Only a taken name is worth another try; a missing folder would fail the same way every time.
    if (err != EEXIST) break;
  }
  return core::fail(core::Error::fromErrno("create temporary file in " + dir, err));
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), kept_(o.kept_) {
  o.kept_ = true;  // the moved-from object owns nothing any more
  o.path_.clear();
}

TempFile::~TempFile() {
  fd_.reset();
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

core::Status TempFile::close() {
  // Released before close(2), so the destructor cannot close the same number again even after an
  // error; a second call finds no descriptor and returns ok.
  const int fd = fd_.release();
  if (fd < 0) return core::ok();
  if (::close(fd) != 0) return core::fail(core::Error::fromErrno("close " + path_, errno));
  return core::ok();
}

core::Status TempFile::renameTo(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return core::fail(core::Error::fromErrno("rename " + path_ + " " + target, errno));
  }
  kept_ = true;
  return core::ok();
}

}  // namespace musicmetadata
