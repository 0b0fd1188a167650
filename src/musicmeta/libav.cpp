#include "musicmeta/libav.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace musicmeta {

namespace {

using Clock = std::chrono::steady_clock;

// ---- owners of the C objects ----------------------------------------------------------------

struct FormatOwner {
  AVFormatContext* p = nullptr;
  ~FormatOwner() { avformat_close_input(&p); }
};
struct CodecOwner {
  AVCodecContext* p = nullptr;
  ~CodecOwner() { avcodec_free_context(&p); }
};
struct FrameOwner {
  AVFrame* p = av_frame_alloc();
  ~FrameOwner() { av_frame_free(&p); }
};
struct PacketOwner {
  AVPacket* p = av_packet_alloc();
  ~PacketOwner() { av_packet_free(&p); }
};
struct ScaleOwner {
  SwsContext* p = nullptr;
  ~ScaleOwner() { sws_freeContext(p); }
};
struct DictOwner {
  AVDictionary* p = nullptr;
  ~DictOwner() { av_dict_free(&p); }
};

std::string avError(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// The libraries would otherwise print their complaints about odd files on the server's
// standard error; what matters reaches the caller as an error value.
void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// ---- time limit and cancellation ------------------------------------------------------------

// Guard is polled by the libraries between reads (the interrupt callback) and by the loops
// below; it ends a read that the caller no longer wants or that has run past its limit.
struct Guard {
  std::stop_token stop;
  Clock::time_point deadline;
  std::chrono::milliseconds limit;
  bool timedOut = false;

  bool expired() {
    if (stop.stop_requested()) return true;
    if (limit.count() > 0 && Clock::now() >= deadline) timedOut = true;
    return timedOut;
  }
  static int poll(void* self) { return static_cast<Guard*>(self)->expired() ? 1 : 0; }

  // failure builds the error of an ended read: the cancellation or the time limit if either
  // caused it, the libraries' reason otherwise.
  // prefix carries its separator ("ffprobe: "), as the tool's errors do.
  core::Error failure(std::string_view prefix, std::string_view reason) const {
    if (timedOut) {
      auto ms = limit.count();
      std::string text =
          ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      return core::Error::other("time limit of " + text + " exceeded").wrap(prefix, ": ");
    }
    if (stop.stop_requested()) return core::Error::canceled().wrap(prefix, ": ");
    return core::Error::other(std::string(prefix) + std::string(reason));
  }
};

Guard makeGuard(std::stop_token stop, std::chrono::milliseconds limit) {
  return Guard{std::move(stop), Clock::now() + limit, limit};
}

// openInput opens path for reading through the file protocol only: a playlist or reference
// file under an audio name cannot make the reader fetch other addresses. Errors take prefix
// ("ffprobe: ", "cover: ") and name the file, as the tools' messages do.
core::Status openInput(FormatOwner& fmt, Guard& guard, const std::string& path,
                       std::string_view prefix) {
  quietLibraries();
  if (guard.expired()) return core::fail(guard.failure(prefix, ""));
  fmt.p = avformat_alloc_context();
  if (fmt.p == nullptr)
    return core::fail(core::Error::other(std::string(prefix) + "out of memory"));
  fmt.p->interrupt_callback = {&Guard::poll, &guard};
  DictOwner opts;
  av_dict_set(&opts.p, "protocol_whitelist", "file", 0);
  // The option the tool sets for every input (it matters to transport streams only).
  av_dict_set(&opts.p, "scan_all_pmts", "1", 0);
  // On failure the context is freed and the pointer cleared by the call itself.
  if (int rc = avformat_open_input(&fmt.p, path.c_str(), nullptr, &opts.p); rc < 0) {
    return core::fail(guard.failure(prefix, path + ": " + avError(rc)));
  }
  return core::ok();
}

// ---- the report -----------------------------------------------------------------------------

// printable repeats the tool's check of every text it prints: each sequence that is not valid
// UTF-8 becomes U+FFFD, decoded step by step exactly as the tool decodes it.
std::string printable(const char* s) {
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s);
  const auto* end = p + std::char_traits<char>::length(s);
  while (p < end) {
    const std::uint8_t* at = p;
    std::int32_t code = 0;
    if (av_utf8_decode(&code, &p, end, 0) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(at), std::size_t(p - at));
    }
  }
  return out;
}

// keptTags copies the tags that the result reads, in the dictionary's order, as the tool's
// report lists them (a later duplicate key overwrites an earlier one, as in the decoded JSON).
Tags keptTags(const AVDictionary* dict) {
  Tags out;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (!keptTag(e->key)) continue;
    std::string value = printable(e->value);
    // An overlong value counts as absent; an empty stand-in keeps a longer format value from
    // being replaced by the stream's.
    if (value.size() > kMaxTagValue) value.clear();
    out[printable(e->key)] = std::move(value);
  }
  return out;
}

// The tool prints a time as "%f" of the value times the time base, and "N/A" when unknown.
std::string printedSeconds(std::int64_t ts) {
  if (ts == AV_NOPTS_VALUE) return "N/A";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", double(ts) * av_q2d(AV_TIME_BASE_Q));
  return buf;
}

RawStream streamOf(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  RawStream s;
  if (const char* type = av_get_media_type_string(par->codec_type)) s.CodecType = type;
  const AVCodecDescriptor* cd = avcodec_descriptor_get(par->codec_id);
  s.CodecName = cd != nullptr ? cd->name : "unknown";
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    s.SampleRate = std::to_string(par->sample_rate);
    s.Channels = par->ch_layout.nb_channels;
  } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    s.Width = par->width;
    s.Height = par->height;
  }
  s.tags = keptTags(st->metadata);
  return s;
}

}  // namespace

core::Result<RawProbe> readReport(std::stop_token stop, const std::string& path,
                                  std::chrono::milliseconds limit) {
  Guard guard = makeGuard(std::move(stop), limit);
  FormatOwner fmt;
  if (auto s = openInput(fmt, guard, path, "ffprobe: "); !s) return core::fail(s.error());
  if (int rc = avformat_find_stream_info(fmt.p, nullptr); rc < 0) {
    return core::fail(guard.failure("ffprobe: ", path + ": " + avError(rc)));
  }
  if (guard.expired()) return core::fail(guard.failure("ffprobe: ", ""));

  RawProbe raw;
  raw.Format.FormatName = fmt.p->iformat->name;
  raw.Format.Duration = printedSeconds(fmt.p->duration);
  raw.Format.BitRate = fmt.p->bit_rate > 0 ? std::to_string(fmt.p->bit_rate) : "N/A";
  raw.Format.tags = keptTags(fmt.p->metadata);
  raw.Streams.reserve(fmt.p->nb_streams);
  for (unsigned i = 0; i < fmt.p->nb_streams; ++i)
    raw.Streams.push_back(streamOf(fmt.p->streams[i]));
  const unsigned marks = std::min<unsigned>(fmt.p->nb_chapters, kMaxChapterMarks);
  raw.Chapters.reserve(marks);
  for (unsigned i = 0; i < marks; ++i) {
    const AVChapter* ch = fmt.p->chapters[i];
    RawChapter c;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", double(ch->start) * av_q2d(ch->time_base));
    c.StartTime = buf;
    c.tags = keptTags(ch->metadata);
    raw.Chapters.push_back(std::move(c));
  }
  return raw;
}

namespace {

// decodeOne decodes the first frame of stream index into frame: from the picture the
// container keeps aside (an attached cover) when there is one, from the packets otherwise.
int decodeOne(AVFormatContext* fmt, int index, AVCodecContext* dec, AVFrame* frame, Guard& guard) {
  const AVStream* st = fmt->streams[index];
  if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) && st->attached_pic.size > 0) {
    int rc = avcodec_send_packet(dec, &st->attached_pic);
    if (rc < 0) return rc;
    rc = avcodec_receive_frame(dec, frame);
    if (rc != AVERROR(EAGAIN)) return rc;
    avcodec_send_packet(dec, nullptr);
    return avcodec_receive_frame(dec, frame);
  }
  PacketOwner pkt;
  if (pkt.p == nullptr) return AVERROR(ENOMEM);
  for (;;) {
    if (guard.expired()) return AVERROR_EXIT;
    int rc = av_read_frame(fmt, pkt.p);
    if (rc == AVERROR_EOF) {
      avcodec_send_packet(dec, nullptr);
      return avcodec_receive_frame(dec, frame);
    }
    if (rc < 0) return rc;
    if (pkt.p->stream_index != index) {
      av_packet_unref(pkt.p);
      continue;
    }
    rc = avcodec_send_packet(dec, pkt.p);
    av_packet_unref(pkt.p);
    if (rc < 0 && rc != AVERROR(EAGAIN)) return rc;
    rc = avcodec_receive_frame(dec, frame);
    if (rc != AVERROR(EAGAIN)) return rc;
  }
}

// encodeJpeg scales frame to width x height and encodes it as one JPEG picture.
core::Result<std::string> encodeJpeg(const AVFrame* frame, int width, int height) {
  // The encoder's own full-range format; the scaler converts from whatever the picture holds.
  const AVPixelFormat outFormat = AV_PIX_FMT_YUVJ420P;
  ScaleOwner scale;
  scale.p = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), width, height,
                           outFormat, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scale.p == nullptr) return core::fail(core::Error::other("cover: cannot convert picture"));
  FrameOwner out;
  if (out.p == nullptr) return core::fail(core::Error::other("cover: out of memory"));
  out.p->format = outFormat;
  out.p->width = width;
  out.p->height = height;
  if (int rc = av_frame_get_buffer(out.p, 0); rc < 0) {
    return core::fail(core::Error::other("cover: " + avError(rc)));
  }
  if (int rc = sws_scale(scale.p, frame->data, frame->linesize, 0, frame->height, out.p->data,
                         out.p->linesize);
      rc <= 0) {
    return core::fail(core::Error::other("cover: cannot scale picture"));
  }

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return core::fail(core::Error::other("cover: no JPEG encoder"));
  CodecOwner enc;
  enc.p = avcodec_alloc_context3(codec);
  if (enc.p == nullptr) return core::fail(core::Error::other("cover: out of memory"));
  enc.p->width = width;
  enc.p->height = height;
  enc.p->pix_fmt = outFormat;
  enc.p->time_base = AVRational{1, 25};
  enc.p->color_range = AVCOL_RANGE_JPEG;
  enc.p->thread_count = 1;
  // A fixed, good quality: a 600 pixel cover is some tens of kilobytes.
  enc.p->flags |= AV_CODEC_FLAG_QSCALE;
  enc.p->global_quality = FF_QP2LAMBDA * 3;
  out.p->quality = enc.p->global_quality;
  out.p->pts = 0;
  if (int rc = avcodec_open2(enc.p, codec, nullptr); rc < 0) {
    return core::fail(core::Error::other("cover: " + avError(rc)));
  }
  PacketOwner pkt;
  if (pkt.p == nullptr) return core::fail(core::Error::other("cover: out of memory"));
  int rc = avcodec_send_frame(enc.p, out.p);
  if (rc >= 0) rc = avcodec_receive_packet(enc.p, pkt.p);
  if (rc < 0) return core::fail(core::Error::other("cover: " + avError(rc)));
  return std::string(reinterpret_cast<const char*>(pkt.p->data), std::size_t(pkt.p->size));
}

// pictureScaled decodes the first frame of the first video stream of path and encodes it as
// JPEG at most maxWidth pixels wide: the width never grows, the height follows the proportions
// and is rounded to the nearest even number, as the tool's scale filter computes
// "min(maxWidth,iw)" by "-2". With onlyNarrower, a picture no wider than maxWidth is not
// encoded again: the result is then empty (the caller keeps what it has).
core::Result<std::optional<std::string>> pictureScaled(std::stop_token stop,
                                                       const std::string& path, int maxWidth,
                                                       bool onlyNarrower,
                                                       std::chrono::milliseconds limit) {
  Guard guard = makeGuard(std::move(stop), limit);
  FormatOwner fmt;
  if (auto s = openInput(fmt, guard, path, "cover: "); !s) return core::fail(s.error());
  int index = -1;
  for (unsigned i = 0; i < fmt.p->nb_streams; ++i) {
    if (fmt.p->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      index = int(i);
      break;
    }
  }
  if (index < 0) return core::fail(core::Error::notFound("cover: no picture"));
  const AVCodecParameters* par = fmt.p->streams[index]->codecpar;
  if (std::int64_t(par->width) * par->height > kMaxPicturePixels) {
    return core::fail(core::Error::invalid("cover: picture of " + std::to_string(par->width) + "x" +
                                           std::to_string(par->height) +
                                           " pixels exceeds the limit"));
  }

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) return core::fail(core::Error::other("cover: no decoder for the picture"));
  CodecOwner dec;
  dec.p = avcodec_alloc_context3(codec);
  if (dec.p == nullptr) return core::fail(core::Error::other("cover: out of memory"));
  if (int rc = avcodec_parameters_to_context(dec.p, par); rc < 0) {
    return core::fail(core::Error::other("cover: " + avError(rc)));
  }
  dec.p->thread_count = 1;
  dec.p->max_pixels = kMaxPicturePixels;  // also for a picture whose header lied
  if (int rc = avcodec_open2(dec.p, codec, nullptr); rc < 0) {
    return core::fail(core::Error::other("cover: " + avError(rc)));
  }
  FrameOwner frame;
  if (frame.p == nullptr) return core::fail(core::Error::other("cover: out of memory"));
  if (int rc = decodeOne(fmt.p, index, dec.p, frame.p, guard); rc < 0) {
    return core::fail(guard.failure("cover: ", avError(rc)));
  }
  if (frame.p->width <= 0 || frame.p->height <= 0) {
    return core::fail(core::Error::other("cover: empty picture"));
  }
  if (onlyNarrower && frame.p->width <= maxWidth) return std::optional<std::string>();

  const int width = std::min(maxWidth, frame.p->width);
  const auto height = av_rescale(width, frame.p->height, std::int64_t(frame.p->width) * 2) * 2;
  if (height <= 0 || height > 16384) {
    return core::fail(core::Error::other("cover: picture of unusable proportions"));
  }
  auto jpeg = encodeJpeg(frame.p, width, int(height));
  if (!jpeg) return core::fail(jpeg.error());
  return std::optional<std::string>(std::move(*jpeg));
}

}  // namespace

core::Result<std::string> readCover(std::stop_token stop, const std::string& path,
                                    std::chrono::milliseconds limit) {
  auto jpeg = pictureScaled(std::move(stop), path, kCoverWidth, false, limit);
  if (!jpeg) return core::fail(jpeg.error());
  return std::move(**jpeg);
}

core::Result<std::optional<std::string>> shrinkCover(std::stop_token stop, const std::string& path,
                                                     int width, std::chrono::milliseconds limit) {
  if (width <= 0) return core::fail(core::Error::invalid("cover: width must be above 0"));
  return pictureScaled(std::move(stop), path, width, true, limit);
}

}  // namespace musicmeta
