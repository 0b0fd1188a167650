#include "musicscanner/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fs.hpp"

namespace musicscanner {

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode)) {
    fi.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    fi.type = FileType::Symlink;
  }
  fi.size = std::int64_t(st.st_size);
  fi.mtime = std::int64_t(st.st_mtim.tv_sec);
  return fi;
}

std::string child(const std::string& dir, const char* name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// readNames lists a folder's entries (without "." and ".."), sorted by bytes. A folder below
// the starting path is opened relative to its parent's descriptor with O_NOFOLLOW, so a folder
// swapped for a link after it was examined is still not followed; only the starting path itself
// (follow) may be a link.
core::Result<std::vector<std::string>> readNames(int parentFd, const char* name,
                                                 const std::string& path, bool follow,
                                                 core::UniqueFd& out) {
  const int noFollow = follow ? 0 : O_NOFOLLOW;
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | noFollow | O_CLOEXEC);
  if (fd < 0) return core::fail(core::Error::fromErrno("open " + path, errno));
  // fdopendir takes the descriptor over; keep our own duplicate for the stat calls below.
  int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) {
    int err = errno;
    ::close(fd);
    return core::fail(core::Error::fromErrno("open " + path, err));
  }
  out.reset(dupFd);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return core::fail(core::Error::fromErrno("open " + path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::fail(core::Error::fromErrno("readdirent " + path, err));
  std::sort(names.begin(), names.end());
  return names;
}

core::Status walkDir(int parentFd, const char* name, const std::string& path, const FileInfo& info,
                     const WalkFn& fn, const FolderFn& folder, bool follow = false) {
  if (info.type != FileType::Directory) return fn(path, &info, nullptr);
  core::UniqueFd dirFd;
  auto names = readNames(parentFd, name, path, follow, dirFd);
  if (!names) {
    // Reported once, with the folder's own information; its subtree is skipped.
    const core::Error err = names.error();
    return fn(path, &info, &err);
  }
  if (auto s = fn(path, &info, nullptr); !s) return s;

  // Examine the whole folder first, so that the folder hook sees it before any entry is handed
  // on. The names are looked up relative to the open folder, not walked from the root again.
  std::vector<Entry> entries(names->size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    e.path = child(path, (*names)[i].c_str());
    struct stat st{};
    if (::fstatat(dirFd.get(), (*names)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      e.error = errno;
    } else {
      e.info = infoOf(st);
    }
  }
  if (folder) folder(entries);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.error != 0) {
      const core::Error err = core::Error::fromErrno("lstat " + e.path, e.error);
      if (auto s = fn(e.path, nullptr, &err); !s) return s;
      continue;
    }
    if (auto s = walkDir(dirFd.get(), (*names)[i].c_str(), e.path, e.info, fn, folder); !s) {
      return s;
    }
  }
  return core::ok();
}

}  // namespace

core::Status walk(const std::string& root, const WalkFn& fn, const FolderFn& folder) {
  // The starting path is followed when it is a link (a configured folder that links to a disk);
  // a link that leads nowhere or in a circle is an error for the starting path.
  struct stat st{};
  if (root.empty() || ::stat(root.c_str(), &st) != 0) {
    const core::Error err = core::Error::fromErrno("stat " + root, root.empty() ? ENOENT : errno);
    return fn(root, nullptr, &err);
  }
  return walkDir(AT_FDCWD, root.c_str(), root, infoOf(st), fn, folder, true);
}

}  // namespace musicscanner
