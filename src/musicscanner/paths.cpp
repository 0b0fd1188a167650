/*
 * Turns path text into one normal form and takes it apart again; only currentDir asks the system.
 * joinPath, absPath and dirPath build on cleanPath, so spellings such as "a//b" and "a/./b" come
 * out the same. relPath and under compare prefixes byte by byte and clean nothing themselves, so
 * they need paths already in that form.
 */
#include "musicscanner/paths.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/unicode.hpp"

namespace musicscanner {

// The kept elements act as a stack: "/a/./b/../c" pushes a and b, pops b at "..", pushes c and
// gives "/a/c".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." cannot be cancelled by the next one, so "../.." stays whole, while at the root
      // it is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string absPath(std::string_view p, std::string_view cwd) {
  // This test must come first: joinPath would put a rooted p below cwd.
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  return joinPath(cwd, p);
}

std::string dirPath(std::string_view p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The cut keeps its slash so that "/a" gives "/"; without it the empty rest would become ".".
  return cleanPath(p.substr(0, slash + 1));
}

std::string baseElem(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string relPath(std::string_view base, std::string_view target) {
  if (target == base) return ".";
  if (base == "/") return target.size() > 1 && target.front() == '/' ? std::string(target.substr(1)) : "";
  // The slash required right after base keeps "/music2/a" from counting as below "/music".
  if (target.size() > base.size() && target.starts_with(base) && target[base.size()] == '/') {
    return std::string(target.substr(base.size() + 1));
  }
  return {};
}

bool under(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string stripExt(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder, so "v1.0/song" comes back whole.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

bool isAudioName(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kExts = {
      ".mp3", ".flac", ".m4a", ".m4b", ".aac", ".ogg", ".opus", ".wav", ".wma", ".aiff", ".ape"};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  if (ext.size() > 24) return false;  // far longer than any listed extension
  // Nearly every extension is ASCII: lower-case it in place and leave the Unicode mapping
  // (a few letters outside ASCII lower-case to ASCII ones) to the rare rest.
  char buf[8];
  // buf holds eight bytes, so a longer extension skips the loop and goes to core::toLower.
  bool ascii = ext.size() <= sizeof buf;
  for (std::size_t i = 0; ascii && i < ext.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ext[i]);
    if (c >= 0x80) ascii = false;
    buf[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
  }
  // lower is only a view, so slow must outlive the branch that fills it.
  std::string slow;
  std::string_view lower;
  if (ascii) {
    lower = std::string_view(buf, ext.size());
  } else {
    slow = core::toLower(ext);
    lower = slow;
  }
  for (auto e : kExts) {
    if (lower == e) return true;
  }
  return false;
}

std::string currentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    // ERANGE means the buffer was too small: it doubles from 256 and getcwd runs again.
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
}

std::string fmtID(std::int64_t id) { return std::to_string(id); }

}  // namespace musicscanner
