#include "musicscanner/covers.hpp"

#include <cerrno>
#include <cstdio>

#include "core/fs.hpp"
#include "musicmeta/probe.hpp"
#include "musicscanner/paths.hpp"

namespace musicscanner {

std::string coverFile(const std::string& databasePath, std::string_view folder, std::int64_t id) {
  return joinPath(joinPath(dirPath(databasePath), folder), fmtID(id) + ".jpg");
}

core::Status extractCoverFile(std::stop_token stop, const std::string& ffmpeg,
                              const std::string& audioPath, const std::string& target,
                              std::chrono::milliseconds limit) {
  (void)core::mkdirAll(dirPath(target), 0755);  // a failure shows in the extraction
  // The temporary name keeps the ".jpg" ending, from which ffmpeg picks the image format.
  std::string temp = stripExt(target) + ".part.jpg";
  auto s = musicmeta::ExtractCover(std::move(stop), ffmpeg, audioPath, temp, limit);
  if (!s) {
    std::remove(temp.c_str());
    return s;
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    std::remove(temp.c_str());
    return core::fail(core::Error::fromErrno("rename " + temp, err));
  }
  return core::ok();
}

}  // namespace musicscanner
