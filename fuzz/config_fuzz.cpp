// Fuzz target for the configuration file and its value readers.
//
// Input: the first byte picks what is exercised, the rest is the text.
//   0: the text is written to a file and read with Load. When it loads, the record is saved
//      and loaded again; where the file format can carry the values (no '#' anywhere, no ','
//      in a list element) the second record must equal the first.
//   1: unquote and parseArray over the text. unquote gives the trimmed text back unchanged
//      unless it is one complete literal; parseArray never keeps an empty element.
//   2: the quoted form: unquoteLiteral(quote(text)) gives the text back, byte for byte.
//   3: durations: a duration that reads is written with formatDuration and read back to the
//      same count; the first 8 bytes taken as a count round-trip as well.
// Everything must also run without crash, leak or undefined behaviour (AddressSanitizer and
// UndefinedBehaviorSanitizer are on in the fuzz build).
// fuzz-deps: config core
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One scratch folder for the whole run, removed at exit.
const std::string& scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qd-config-fuzz-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr);
    std::atexit([] {
      ::nftw(
          scratch().c_str(),
          [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 8,
          FTW_DEPTH | FTW_PHYS);
    });
    return std::string(tmpl);
  }();
  return dir;
}

bool formatCarries(const std::string& s) { return s.find('#') == std::string::npos; }

bool formatCarries(const std::vector<std::string>& list) {
  for (const auto& e : list) {
    if (e.empty() || !formatCarries(e) || e.find(',') != std::string::npos) return false;
  }
  return true;
}

bool formatCarries(const config::Config& c) {
  return formatCarries(c.ListenAddress) && formatCarries(c.DatabasePath) &&
         formatCarries(c.Libraries) && formatCarries(c.AudiobookLibraries) &&
         formatCarries(c.ThumbnailDir) && formatCarries(c.FFmpegPath) &&
         formatCarries(c.FFprobePath) && formatCarries(c.Language) &&
         formatCarries(c.ActiveTheme) && formatCarries(c.PreferredAudioLanguage) &&
         formatCarries(c.PreferredSubtitleLanguage);
}

void fuzzLoad(std::string_view text) {
  const std::string path = scratch() + "/config.toml";
  const std::string again = scratch() + "/saved.toml";
  {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    check(static_cast<bool>(fd));
    check(static_cast<bool>(core::writeAll(fd.get(), text)));
  }
  auto loaded = config::Load(path);
  if (!loaded) {
    check(!loaded.error().message().empty());
    return;
  }
  check(static_cast<bool>(config::Save(again, *loaded)));
  auto reread = config::Load(again);
  check(static_cast<bool>(reread));
  if (formatCarries(*loaded)) check(*reread == *loaded);
}

void fuzzValues(std::string_view text) {
  const std::string u = config::unquote(text);
  const std::string_view trimmed = core::trimSpace(text);
  if (!core::unquoteLiteral(trimmed)) check(u == trimmed);
  for (const auto& e : config::parseArray(text)) check(!e.empty());
}

void fuzzQuote(std::string_view text) {
  const std::string q = core::quote(text);
  auto back = core::unquoteLiteral(q);
  check(back.has_value() && *back == text);
  // What Save writes for a text field reads back the same through unquote.
  check(config::unquote(q) == text);
}

void fuzzDuration(std::string_view text) {
  if (auto d = core::parseDuration(text)) {
    auto back = core::parseDuration(core::formatDuration(*d));
    check(back.has_value() && *back == *d);
  }
  if (text.size() >= 8) {
    std::int64_t n;
    std::memcpy(&n, text.data(), sizeof n);
    auto back = core::parseDuration(core::formatDuration(n));
    check(back.has_value() && *back == n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzzLoad(text);
      break;
    case 1:
      fuzzValues(text);
      break;
    case 2:
      fuzzQuote(text);
      break;
    default:
      fuzzDuration(text);
      break;
  }
  return 0;
}
