#include "musicscanner/covers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/fs.hpp"
#include "musicmeta/probe.hpp"
#include "musicscanner/paths.hpp"

namespace musicscanner {

std::string coverFile(const std::string& databasePath, std::string_view folder, std::int64_t id) {
  return joinPath(joinPath(dirPath(databasePath), folder), fmtID(id) + ".jpg");
}

CoverDraft CoverDraft::fromBytes(std::string jpeg) {
  CoverDraft d;
  d.bytes_ = std::move(jpeg);
  return d;
}

CoverDraft CoverDraft::fromFile(std::string tempPath) {
  CoverDraft d;
  d.temp_ = std::move(tempPath);
  return d;
}

CoverDraft::CoverDraft(CoverDraft&& o) noexcept
    : bytes_(std::exchange(o.bytes_, {})), temp_(std::exchange(o.temp_, {})) {}

CoverDraft& CoverDraft::operator=(CoverDraft&& o) noexcept {
  if (this != &o) {
    discard();
    bytes_ = std::exchange(o.bytes_, {});
    temp_ = std::exchange(o.temp_, {});
  }
  return *this;
}

CoverDraft::~CoverDraft() { discard(); }

void CoverDraft::discard() {
  if (!temp_.empty()) std::remove(temp_.c_str());
  temp_.clear();
  bytes_.clear();
}

core::Status CoverDraft::place(const std::string& target) {
  if (empty()) return core::fail(core::Error::notFound("cover: no picture"));
  std::string from = temp_;
  if (from.empty()) {
    // The temporary name keeps the ".jpg" ending, as the tool's does.
    from = stripExt(target) + ".part.jpg";
    (void)core::mkdirAll(dirPath(target), 0755);  // a failure shows in the open
    core::UniqueFd fd(::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return core::fail(core::Error::fromErrno("write " + from, errno));
    if (auto s = core::writeAll(fd.get(), bytes_); !s) {
      std::remove(from.c_str());
      return s;
    }
    temp_ = from;  // removed by discard should the rename fail
  }
  if (std::rename(from.c_str(), target.c_str()) != 0) {
    int err = errno;
    discard();
    return core::fail(core::Error::fromErrno("rename " + from, err));
  }
  temp_.clear();
  bytes_.clear();
  return core::ok();
}

core::Result<CoverDraft> makeCover(std::stop_token stop, const std::string& ffmpeg,
                                   const std::string& audioPath, const std::string& coverFolder,
                                   std::chrono::milliseconds limit) {
  if (musicmeta::inProcessCover(ffmpeg)) {
    auto jpeg = musicmeta::CoverPicture(std::move(stop), audioPath, limit);
    if (!jpeg) return core::fail(jpeg.error());
    return CoverDraft::fromBytes(std::move(*jpeg));
  }
  (void)core::mkdirAll(coverFolder, 0755);  // a failure shows in the temporary file
  // A name of our own in the cover folder, unique among concurrent imports and processes; the
  // tool overwrites it, and the ".jpg" ending tells it the image format.
  std::string temp = joinPath(coverFolder, ".import-XXXXXX.part.jpg");
  int fd = ::mkostemps(temp.data(), 9, O_CLOEXEC);
  if (fd < 0) return core::fail(core::Error::fromErrno("cover: temporary file", errno));
  ::close(fd);
  CoverDraft draft = CoverDraft::fromFile(temp);
  auto s = musicmeta::ExtractCover(std::move(stop), ffmpeg, audioPath, temp, limit);
  if (!s) return core::fail(s.error());
  return draft;
}

}  // namespace musicscanner
