/*
 * Wraps POSIX file calls so that failures come back as Error values carrying the errno. mkdirAll
 * climbs with dirName until it meets an existing folder or runs out of parents, then creates the
 * folders on the way back down. readFile holds its descriptor in a UniqueFd, so each return path
 * closes it.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status mkdirAll(std::string_view path, mode_t mode) {
  if (path.empty()) return ok();
  std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(Error::fromErrno("mkdir " + p, ENOTDIR));
  }
  // Create the parents first, then this folder.
  std::string parent = dirName(p);
  if (!parent.empty() && parent != p && parent != "/" && parent != ".") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno and the error must report why mkdir
    // failed.
    int err = errno;
    // Lost a race with another creator, or "a/b/." style paths: fine if it is a folder now.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(Error::fromErrno("mkdir " + p, err));
  }
  return ok();
}

std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return "";
  if (pos == 0) return "/";
  // For "a//b" the cut leaves "a/", which the loop below trims to "a".
  auto dir = path.substr(0, pos);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  // For "/" the cut below would leave an empty string, so the root is returned as it is.
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", errno));
    }
    // After a short write only the unwritten tail stays for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace core
