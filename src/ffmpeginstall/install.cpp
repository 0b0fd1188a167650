/*
 * Writes progress reports as JSON and answers each installation request with the same error.
 */
#include "ffmpeginstall/install.hpp"

namespace ffmpeginstall {

void toJSON(core::JsonWriter& w, const Progress& p) {
  w.beginObject();
  w.field("phase", std::string_view(p.Phase));
  w.field("downloaded", p.Downloaded);
  w.field("total", p.Total);
  w.field("bytes_per_second", p.BytesPerSec);
  w.endObject();
}

// The parameters are unnamed because none is used: nothing is written to the folder and the
// callback is not called.
core::Result<Installed> InstallWithProgress(std::stop_token, const std::string&,
                                            const ProgressFunc&) {
  return core::fail(
      core::Error::other("automatic installation is currently only available on Windows"));
}

}  // namespace ffmpeginstall
