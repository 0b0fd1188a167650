#include "logging/rotate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace logging {

NewRotatingWriterResult NewRotatingWriter(const std::string& path, std::int64_t max) {
  if (auto s = core::mkdirAll(core::dirName(path), 0755); !s) return {nullptr, s};
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(path, max));
  auto status = w->open();
  return {std::move(w), std::move(status)};
}

core::Status RotatingWriter::open() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    file_.reset();
    return core::fail(core::Error::fromErrno("open " + path_, err));
  }
  file_.reset(fd);
  return core::ok();
}

core::Error RotatingWriter::noFile(std::string_view op) const {
  if (closed_) {
    return core::Error::io(std::string(op) + " " + path_ + ": file already closed", EBADF);
  }
  return core::Error::fromErrno(std::string(op) + " " + path_, EBADF);
}

core::Status RotatingWriter::rotate() {
  // Failures here are expected (no backups yet) or not worth stopping for: the reopen below
  // decides whether logging to the file goes on.
  file_.reset();
  auto numbered = [this](int n) { return path_ + "." + std::to_string(n); };
  (void)std::remove(numbered(3).c_str());
  (void)std::rename(numbered(2).c_str(), numbered(3).c_str());
  (void)std::rename(numbered(1).c_str(), numbered(2).c_str());
  (void)std::rename(path_.c_str(), numbered(1).c_str());
  return open();
}

core::Result<std::size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // The size of the open file, not of the path: bytes appended by anyone else count too, and
  // a file that was moved away keeps being measured.
  struct stat st {};
  if (file_ && ::fstat(file_.get(), &st) == 0 &&
      static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(data.size()) > max_) {
    if (auto s = rotate(); !s) return core::fail(s.error());
  }
  if (!file_) return core::fail(noFile("write"));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Error::fromErrno("write " + path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

core::Status RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return core::fail(noFile("close"));
  closed_ = true;
  if (::close(file_.release()) != 0) {
    return core::fail(core::Error::fromErrno("close " + path_, errno));
  }
  return core::ok();
}

}  // namespace logging
