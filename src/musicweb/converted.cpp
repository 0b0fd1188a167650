/*
 * Starts a conversion of one audio file and attaches its output to the reply as a pipe.
 * sendConverted validates the request, takes a conversion slot, starts the tool and only then
 * fills the reply. ConversionBody keeps the conversion alive for as long as the reply holds the
 * pipe.
 */
#include "musicweb/converted.hpp"

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

namespace musicweb {
namespace {

// The reply's piped body: the conversion's output, and the conversion, which ends with it.
class ConversionBody final : public PipeBody {
 public:
  explicit ConversionBody(std::unique_ptr<musicmeta::Conversion> c) : conv_(std::move(c)) {
    // conv_ is set in the initializer list, so it can already be used here.
    fd = conv_->releaseOutput();
  }
  std::optional<bool> finished() override { return conv_->finished(); }

 private:
  std::unique_ptr<musicmeta::Conversion> conv_;
};

}  // namespace

std::uint64_t estimatedLength(double duration, double offset, int bitRate) {
  const double seconds = duration - offset;
  if (!(seconds > 0) || bitRate <= 0) return 0;
  // From 30 s into a file of 200 s at 192 kbit/s this gives 170 * 192 * 1000 / 8 = 4080000 bytes.
  return static_cast<std::uint64_t>(std::llround(seconds * bitRate * 1000.0 / 8.0));
}

core::Status sendConverted(App& app, const Request& req, Reply& rep, const ConvertedStream& spec) {
  // NaN is not less than 0, so the sign test alone would let it through.
  if (!std::isfinite(spec.offset) || spec.offset < 0) {
    return core::fail(core::Error::invalid("offset must be a number of seconds from 0"));
  }
  if (spec.duration > 0 && spec.offset >= spec.duration) {
    return core::fail(core::Error::invalid("offset beyond the end"));
  }
  // Only a regular file the library names is handed to the tool.
  struct stat st {};
  if (::stat(spec.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::fail(core::Error::notFound("no such audio file"));
  }

  musicmeta::ConvertSpec cs;
  cs.input = spec.path;
  cs.format = spec.format;
  cs.bitRate = musicmeta::nearestBitRate(spec.bitRate);
  cs.offset = spec.offset;
  std::string ffmpeg;
  {
    // The path is copied under the lock, which is released before the long wait for a slot.
    std::lock_guard lock(app.cfgMu);
    ffmpeg = app.cfg.FFmpegPath;
  }

  // Taken after the cheap checks, so a bad request doesn't wait or use up a slot. The conversion
  // then takes the slot over.
  auto slot = app.conversions->acquire(req.stop);
  if (!slot) return core::fail(slot.error());
  auto conv = musicmeta::Conversion::Start(req.stop, std::move(*slot), ffmpeg, cs);
  if (!conv) {
    if (conv.error().isCanceled()) return core::fail(conv.error());
    app.log.warn("convert", {{"error", conv.error()}, {"path", spec.path}});
    // NotFound is the audio file's; a missing or refused tool is a failure of the server.
    return core::fail(core::Error::other(conv.error().message()));
  }

  auto body = std::make_shared<ConversionBody>(std::move(*conv));
  if (spec.estimateContentLength && spec.duration > 0) {
    // Uses the adjusted bit rate, not the requested one, because the tool encodes at that rate.
    body->length = estimatedLength(spec.duration, spec.offset, cs.bitRate);
  }
  // No error return follows, which is what leaves rep untouched on failure.
  rep.status = 200;
  rep.body.clear();
  rep.pieces.clear();
  rep.file.reset();
  rep.setHeader("Content-Type", std::string(musicmeta::audioFormatMIME(cs.format)));
  rep.setHeader("Accept-Ranges", "none");
  rep.setHeader("Cache-Control", "no-store");
  rep.pipe = std::move(body);
  return core::ok();
}

}  // namespace musicweb
