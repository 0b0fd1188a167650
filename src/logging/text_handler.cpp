// The text handler: one "time=... level=... msg=... key=value" line per record.
#include <fmt/format.h>

#include <mutex>
#include <type_traits>

#include "core/text.hpp"
#include "core/time.hpp"
#include "logging/format.hpp"
#include "logging/logging.hpp"

namespace logging {
namespace {

// appendText writes a key, message or text value, quoted only when it has to be.
void appendText(std::string& out, std::string_view s) {
  if (core::needsQuoting(s)) {
    out += core::quote(s);
  } else {
    out += s;
  }
}

void appendValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += formatFloat(x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += core::formatDuration(x.ns);
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          out += core::formatRFC3339Millis(x);
        } else if constexpr (std::is_same_v<T, core::Error>) {
          appendText(out, x.message());
        } else {
          static_assert(std::is_same_v<T, Group>);
        }
      },
      v);
}

// appendAttr writes " key=value" with the open groups before the key. A group value is spread
// into one pair per member under "key."; an empty group writes nothing, and a group without a
// key puts its members at the current level.
void appendAttr(std::string& out, const std::string& prefix, const Attr& a) {
  if (const auto* g = std::get_if<Group>(&a.value)) {
    if (g->empty()) return;
    std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const auto& member : *g) appendAttr(out, inner, member);
    return;
  }
  out += ' ';
  if (prefix.empty()) {
    appendText(out, a.key);
  } else {
    appendText(out, prefix + a.key);
  }
  out += '=';
  appendValue(out, a.value);
}

// What a text handler shares with the handlers derived from it: the output and the lock that
// lets one line through at a time.
struct TextOutput {
  std::mutex mu;
  std::shared_ptr<Writer> out;
  int minLevel;
};

// Thread contract: immutable after construction; Handle may run on any thread and serialises
// only the final Write under the shared output lock.
class TextHandler : public LogHandler {
 public:
  TextHandler(std::shared_ptr<TextOutput> output, std::string bound, std::string prefix)
      : output_(std::move(output)), bound_(std::move(bound)), prefix_(std::move(prefix)) {}

  bool Enabled(int level) const override { return level >= output_->minLevel; }

  core::Status Handle(const Record& r) override {
    std::string line;
    line.reserve(128 + bound_.size());
    // A record without a time (never made by Logger) leaves the pair out.
    if (r.time != std::chrono::system_clock::time_point{}) {
      line += "time=";
      line += core::formatRFC3339Millis(r.time);
      line += ' ';
    }
    line += "level=";
    appendText(line, levelName(r.level));
    line += " msg=";
    appendText(line, r.message);
    line += bound_;
    for (const auto& a : r.attrs) appendAttr(line, prefix_, a);
    line += '\n';

    std::lock_guard lock(output_->mu);
    auto n = output_->out->Write(line);
    if (!n) return core::fail(n.error());
    return core::ok();
  }

  std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) const override {
    // Bound attributes are rendered once here instead of on every record.
    std::string bound = bound_;
    for (const auto& a : attrs) appendAttr(bound, prefix_, a);
    return std::make_shared<TextHandler>(output_, std::move(bound), prefix_);
  }

  std::shared_ptr<LogHandler> WithGroup(std::string name) const override {
    if (name.empty()) return std::make_shared<TextHandler>(output_, bound_, prefix_);
    return std::make_shared<TextHandler>(output_, bound_, prefix_ + name + ".");
  }

 private:
  std::shared_ptr<TextOutput> output_;
  std::string bound_;   // " key=value" pairs of WithAttrs, in order
  std::string prefix_;  // the open groups, each followed by "."
};

}  // namespace

std::shared_ptr<LogHandler> NewTextHandler(std::shared_ptr<Writer> out, int minLevel) {
  auto output = std::make_shared<TextOutput>();
  output->out = std::move(out);
  output->minLevel = minLevel;
  return std::make_shared<TextHandler>(std::move(output), std::string(), std::string());
}

}  // namespace logging
