#include "config/config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace config {

namespace {

// The longest line Load accepts, not counting its line break.
constexpr std::size_t kMaxLine = 65535;

// applyLine reads one line (already without its line break) into cfg.
core::Status applyLine(std::string_view raw, Config& cfg) {
  // A "#" starts a comment even inside quotes; the format has no way to escape it.
  if (const auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  const std::string_view line = core::trimSpace(raw);
  if (line.empty() || line.front() == '[') return core::ok();
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    return core::fail(core::Error::invalid("invalid config line: " + std::string(line)));
  }
  const std::string_view key = core::trimSpace(line.substr(0, eq));
  const std::string_view value = core::trimSpace(line.substr(eq + 1));

  const auto integer = [&](std::int32_t& field) -> core::Status {
    auto v = core::parseInt32(value);
    if (!v) return core::fail(v.error().wrap("config " + std::string(key) + ": "));
    field = *v;
    return core::ok();
  };

  if (key == "listen_address") {
    cfg.ListenAddress = unquote(value);
  } else if (key == "database_path") {
    cfg.DatabasePath = unquote(value);
  } else if (key == "libraries") {
    cfg.Libraries = parseArray(value);
  } else if (key == "audiobook_libraries") {
    cfg.AudiobookLibraries = parseArray(value);
  } else if (key == "thumbnail_dir") {
    cfg.ThumbnailDir = unquote(value);
  } else if (key == "thumbnail_width") {
    return integer(cfg.ThumbnailWidth);
  } else if (key == "thumbnail_count") {
    return integer(cfg.ThumbnailCount);
  } else if (key == "scan_interval") {
    auto d = core::parseDuration(unquote(value));
    if (!d) return core::fail(d.error().wrap("config scan_interval: "));
    cfg.ScanInterval = *d;
  } else if (key == "scan_workers") {
    // Empty, like 0, leaves the number of scan workers to the number of CPUs.
    if (value.empty()) {
      cfg.ScanWorkers = 0;
      return core::ok();
    }
    return integer(cfg.ScanWorkers);
  } else if (key == "ffmpeg_path") {
    cfg.FFmpegPath = unquote(value);
  } else if (key == "ffprobe_path") {
    cfg.FFprobePath = unquote(value);
  } else if (key == "language") {
    cfg.Language = unquote(value);
  } else if (key == "active_theme") {
    cfg.ActiveTheme = unquote(value);
  } else if (key == "preferred_audio_language") {
    cfg.PreferredAudioLanguage = unquote(value);
  } else if (key == "preferred_subtitle_language") {
    cfg.PreferredSubtitleLanguage = unquote(value);
  }
  // Unknown keys are ignored so that an older program reads a newer file.
  return core::ok();
}

// endLine drops the CR of a CR LF break and checks the length of a finished line.
core::Result<std::string_view> endLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLine) {
    return core::fail(core::Error::invalid("config line too long (more than 65535 bytes)"));
  }
  return line;
}

std::string quoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::quote(list[i]);
  }
  out += "]";
  return out;
}

std::string render(const Config& c) {
  std::string t;
  t.reserve(512);
  const auto line = [&](std::string_view key, std::string_view value) {
    t.append(key).append(" = ").append(value).push_back('\n');
  };
  t += "# quaverdeck\n";
  line("listen_address", core::quote(c.ListenAddress));
  line("database_path", core::quote(c.DatabasePath));
  line("libraries", quoteList(c.Libraries));
  line("audiobook_libraries", quoteList(c.AudiobookLibraries));
  line("thumbnail_dir", core::quote(c.ThumbnailDir));
  line("thumbnail_width", std::to_string(c.ThumbnailWidth));
  line("thumbnail_count", std::to_string(c.ThumbnailCount));
  line("scan_interval", core::quote(core::formatDuration(c.ScanInterval)));
  line("scan_workers", std::to_string(c.ScanWorkers));
  line("ffmpeg_path", core::quote(c.FFmpegPath));
  line("ffprobe_path", core::quote(c.FFprobePath));
  line("language", core::quote(c.Language));
  line("active_theme", core::quote(c.ActiveTheme));
  line("preferred_audio_language", core::quote(c.PreferredAudioLanguage));
  line("preferred_subtitle_language", core::quote(c.PreferredSubtitleLanguage));
  return t;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// resolveLinks follows symbolic links at path so that a linked configuration file is replaced
// where it really lives and the link itself stays. A missing final target is fine: it is
// created, as an ordinary write through the link would.
core::Result<std::string> resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return core::fail(core::Error::fromErrno("lstat " + path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return core::fail(core::Error::fromErrno("readlink " + path, errno));
    target.resize(static_cast<std::size_t>(n));
    path = target.front() == '/' ? target : joinPath(core::dirName(path), target);
  }
  return core::fail(core::Error::fromErrno("open " + path, ELOOP));
}

// TempFile is a freshly created file in the target's folder, removed on destruction unless it
// has been renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // create makes the file with O_EXCL under a random name. mode passes through the umask, as
  // for any newly created file.
  core::Status create(const std::string& target, mode_t mode) {
    const std::string dir = core::dirName(target);
    const std::string stem = "." + core::baseName(target) + ".tmp-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char rnd[6];
      if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
        return core::fail(core::Error::fromErrno("getrandom", errno));
      }
      std::string name = stem;
      for (const unsigned char b : rnd) name.push_back("0123456789abcdefghijklmnopqrstuv"[b & 31]);
      std::string path = joinPath(dir, name);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_.reset(fd);
        path_ = std::move(path);
        return core::ok();
      }
      if (errno != EEXIST) return core::fail(core::Error::fromErrno("open " + target, errno));
    }
    return core::fail(core::Error::fromErrno("open " + target, EEXIST));
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  core::Status close(const std::string& target) {
    const int fd = fd_.release();
    if (::close(fd) != 0) return core::fail(core::Error::fromErrno("close " + target, errno));
    return core::ok();
  }

  // commit renames the file over target; afterwards it is no longer removed.
  core::Status commit(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return core::fail(core::Error::fromErrno("rename " + target, errno));
    }
    path_.clear();
    return core::ok();
  }

 private:
  core::UniqueFd fd_;
  std::string path_;
};

}  // namespace

Config defaults() {
  Config c;
  c.ListenAddress = "127.0.0.1:8080";
  c.DatabasePath = "data/library.db";
  c.ThumbnailDir = "data/thumbnails";
  c.ThumbnailWidth = 480;
  c.ThumbnailCount = 3;
  c.ScanInterval = 30LL * 60 * 1'000'000'000;
  c.ScanWorkers = 4;
  c.FFmpegPath = "ffmpeg";
  c.FFprobePath = "ffprobe";
  c.Language = "de";
  return c;
}

std::string unquote(std::string_view value) {
  const std::string_view v = core::trimSpace(value);
  if (auto content = core::unquoteLiteral(v)) return std::move(*content);
  return std::string(v);
}

std::vector<std::string> parseArray(std::string_view value) {
  std::string_view v = core::trimSpace(value);
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  std::vector<std::string> out;
  if (v.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = v.find(',', start);
    const std::string_view piece =
        v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string item = unquote(piece);
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

core::Result<Config> Load(const std::string& path) {
  Config cfg = defaults();
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      if (auto saved = Save(path, cfg); !saved) return core::fail(saved.error());
      return cfg;
    }
    return core::fail(core::Error::fromErrno("open " + path, err));
  }

  std::string pending;  // bytes of the line being read
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Error::fromErrno("read " + path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        // One more byte than the limit may still be the CR of a CR LF break.
        if (pending.size() > kMaxLine + 1) {
          return core::fail(core::Error::invalid("config line too long (more than 65535 bytes)"));
        }
        break;
      }
      pending.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      auto line = endLine(pending);
      if (!line) return core::fail(line.error());
      if (auto s = applyLine(*line, cfg); !s) return core::fail(s.error());
      pending.clear();
    }
  }
  if (!pending.empty()) {
    auto line = endLine(pending);
    if (!line) return core::fail(line.error());
    if (auto s = applyLine(*line, cfg); !s) return core::fail(s.error());
  }
  return cfg;
}

namespace {
// checkLines refuses a text with a line that Load could not read back, so that a save never
// leaves a file behind on which the next start would fail.
core::Status checkLines(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kMaxLine) {
      std::string_view line = text.substr(start, end - start);
      std::string key(line.substr(0, std::min<std::size_t>(line.find(' '), 64)));
      return core::fail(core::Error::invalid("config " + key +
                                             ": value too long (a line holds at most 65535 bytes)"));
    }
    start = end + 1;
  }
  return core::ok();
}
}  // namespace

core::Status Validate(const Config& cfg) { return checkLines(render(cfg)); }

core::Status Save(const std::string& path, const Config& cfg) {
  if (auto s = core::mkdirAll(core::dirName(path), 0755); !s) return s;
  auto resolved = resolveLinks(path);
  if (!resolved) return core::fail(resolved.error());
  const std::string& target = *resolved;
  if (target != path) {
    if (auto s = core::mkdirAll(core::dirName(target), 0755); !s) return s;
  }

  // A replaced file keeps its permission bits; a new one gets rw-r--r-- less the umask.
  mode_t mode = 0644;
  bool keepMode = false;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::fail(core::Error::fromErrno("open " + path, EISDIR));
    mode = st.st_mode & 07777;
    keepMode = true;
  }

  const std::string text = render(cfg);
  if (auto s = checkLines(text); !s) return s;
  TempFile tmp;
  if (auto s = tmp.create(target, mode); !s) return s;
  if (keepMode && ::fchmod(tmp.fd(), mode) != 0) {
    return core::fail(core::Error::fromErrno("chmod " + path, errno));
  }
  if (auto s = core::writeAll(tmp.fd(), text); !s) {
    return core::fail(core::Error::fromErrno("write " + path, s.error().code()));
  }
  if (::fsync(tmp.fd()) != 0) return core::fail(core::Error::fromErrno("sync " + path, errno));
  if (auto s = tmp.close(path); !s) return s;
  if (auto s = tmp.commit(target); !s) return s;

  // Make the rename itself durable; the new text is already complete either way.
  const std::string dir = core::dirName(target);
  if (core::UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      d) {
    ::fsync(d.get());
  }
  return core::ok();
}

}  // namespace config
