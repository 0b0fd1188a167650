#pragma once
// Converting one audio file as it is listened to: ffmpeg decodes the file (from a start offset)
// and encodes Ogg Opus or MP3 at a fixed bit rate into a pipe, which the caller reads while the
// tool writes. Nothing is written to disk.
//
// ConversionSlots bounds how many conversions run at once: each Conversion holds a slot for its
// whole life, and a request for one more waits a little for a slot to come free, then gives up.
// A Conversion owns its ffmpeg: destroying it kills the tool's whole process group and reaps
// it, at once when the tool is already gone and otherwise on the slots' reaper thread, so
// whoever drops a conversion (an I/O thread whose client left) never waits for a process.
//
// Thread contract: ConversionSlots may be used from any number of threads. A Conversion is used
// by one thread at a time (it may move between threads).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace musicmeta {

enum class AudioFormat { Opus, MP3 };

// parseAudioFormat reads "opus" or "mp3" (exactly, lower case); anything else is nothing.
std::optional<AudioFormat> parseAudioFormat(std::string_view name);
// audioFormatMIME: "audio/ogg" for Opus (in an Ogg container), "audio/mpeg" for MP3.
std::string_view audioFormatMIME(AudioFormat f);

// The bit rates a conversion encodes at, in kbit/s.
inline constexpr int kConvertBitRates[] = {64, 96, 128, 192, 256, 320};
// nearestBitRate returns the one of kConvertBitRates nearest to kbps (the lower one of two
// equally near); 0 or less gives 128.
int nearestBitRate(int kbps);

struct ConvertSpec {
  std::string input;  // an absolute path
  AudioFormat format = AudioFormat::Opus;
  int bitRate = 128;  // kbit/s; used as given (callers pick it with nearestBitRate)
  double offset = 0;  // seconds from the start where the output begins
};

// convertArgs is the argument list of ffmpeg for spec (without the program name): quiet,
// no standard input, a fast seek before the input, the first audio stream only, no tags, the
// encoder at the bit rate, the container on standard output. The input is named with "file:"
// and may only open local files, so no name in the library can make the tool reach elsewhere.
std::vector<std::string> convertArgs(const ConvertSpec& spec);

struct ConversionLimits {
  std::size_t running = 0;  // conversions at once; 0: two per processor
  std::size_t waiting = 4;  // requests that may wait for a slot at once; more fail at once
  std::chrono::milliseconds wait{10000};  // how long one waits for a slot
};

class ConversionSlots {
 public:
  explicit ConversionSlots(ConversionLimits limits = {});
  ~ConversionSlots();
  ConversionSlots(const ConversionSlots&) = delete;
  ConversionSlots& operator=(const ConversionSlots&) = delete;

  // A taken slot; it goes back when destroyed. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class ConversionSlots;
    friend class Conversion;
    struct State;
    explicit Slot(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  // acquire takes a slot, waiting up to the limit for one. Errors: Busy "too many conversions"
  // when none came free in time or too many already wait; the cancellation error when stop
  // fires while waiting.
  core::Result<Slot> acquire(std::stop_token stop);

  // running returns how many slots are taken; capacity how many there are.
  std::size_t running() const;
  std::size_t capacity() const;

 private:
  friend class Conversion;
  std::shared_ptr<Slot::State> state_;
};

class Conversion {
 public:
  // Start runs ffmpeg (the program name or path) for spec in slot, writing into a pipe, and
  // waits until the tool's first output is there (at most firstOutput) so that a file it
  // cannot read is an error here, not a cut-off stream. Errors: the start's (NotFound when the
  // program is missing); Other "ffmpeg: <status>: <what it printed>" when it ended without
  // output or failed before any; Other "ffmpeg: no output within N s"; the cancellation error
  // when stop fires first. Every error path has killed and reaped the tool.
  static core::Result<std::unique_ptr<Conversion>> Start(
      std::stop_token stop, ConversionSlots::Slot slot, const std::string& ffmpeg,
      const ConvertSpec& spec,
      std::chrono::milliseconds firstOutput = std::chrono::milliseconds(10000));
  ~Conversion();
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // output is the read end of the tool's standard output, non-blocking, close-on-exec; the
  // caller may take it with releaseOutput (then closing it is the caller's business).
  int output() const { return out_.get(); }
  core::UniqueFd releaseOutput() { return std::move(out_); }
  pid_t pid() const { return pid_; }

  // finished tells without waiting whether the tool has ended: nothing while it runs, true
  // when it exited with status 0, false otherwise (killed, failed).
  std::optional<bool> finished();
  // errors returns what the tool printed on its error output so far (at most 4 KiB).
  std::string errors();

 private:
  Conversion(std::shared_ptr<ConversionSlots::Slot::State> owner, ConversionSlots::Slot slot,
             pid_t pid, core::UniqueFd out, core::UniqueFd err)
      : owner_(std::move(owner)),
        slot_(std::move(slot)),
        pid_(pid),
        out_(std::move(out)),
        err_(std::move(err)) {}
  std::shared_ptr<ConversionSlots::Slot::State> owner_;  // for the reaper
  ConversionSlots::Slot slot_;
  pid_t pid_ = -1;  // -1 once reaped
  std::optional<int> waitStatus_;
  core::UniqueFd out_;
  core::UniqueFd err_;
  std::string errText_;
};

}  // namespace musicmeta
