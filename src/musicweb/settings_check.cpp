/*
 * Decides whether edited settings may be saved and whether a configured tool can be started,
 * answering with an empty string for yes and a finished German message for no. checkSettings walks
 * the folder lists and then the listen address, and the first problem found ends the check. Text
 * rules run before the disk is consulted, and disk checks are limited to folders new to their
 * list. Nothing is stored between calls, so results reflect the file system and PATH at that
 * moment.
 */
#include "musicweb/settings_check.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"
#include "musicweb/server.hpp"

namespace musicweb {

namespace {

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool v6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.' || c == '%' || hostChar(c);
}

// The five-character cap keeps v at 99999 or less, so it cannot overflow before the range test.
// "65536" and "0" fail that test, while "00080" passes as 80.
bool portOK(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// A control character: C0, DEL, or C1 (U+0080–U+009F, two bytes in UTF-8).
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and count as below 0x20,
    // refusing every umlaut.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The second byte decides: C2 85 (U+0085) is refused, C2 A0 (no-break space) passes.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

std::string headed(std::string_view label, std::string_view value, std::string_view what) {
  std::string out(label);
  out += ": ";
  out += core::quote(value);
  out += ' ';
  out += what;
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string foldersProblem(std::string_view label, const std::vector<std::string>& next,
                           const std::vector<std::string>& current) {
  // Every folder passes the format test before any is looked up on disk, so a malformed later
  // entry is reported ahead of a missing earlier one.
  for (const std::string& f : next) {
    if (auto p = folderFormatProblem(label, f); !p.empty()) return p;
  }
  for (const std::string& f : next) {
    // The comparison is by exact text: "/music/" counts as new when "/music" was stored.
    if (contains(current, f)) continue;
    if (auto p = folderAccessProblem(label, f); !p.empty()) return p;
  }
  return {};
}

bool executable(const std::string& path) {
  struct stat st {};
  // Directories can carry the execute bit too, so a regular file is required as well.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool listenAddressOK(std::string_view text) {
  auto hp = splitHostPort(std::string(text));
  // A text without a port ends here, the empty one included, so text.front() below has a character
  // to read.
  if (!hp) return false;
  const std::string& host = hp->host;
  // A bracketed host is an IPv6 literal: at least one colon, nothing but its characters.
  const bool bracketed = text.front() == '[';
  // An empty host passes the unbracketed branch, since all_of holds for an empty range; that is
  // how ":8080" is accepted.
  if (bracketed ? host.find(':') == std::string::npos || !std::all_of(host.begin(), host.end(), v6Char)
                : !std::all_of(host.begin(), host.end(), hostChar)) {
    return false;
  }
  return portOK(hp->port);
}

std::string folderFormatProblem(std::string_view label, std::string_view folder) {
  if (folder.empty() || folder.front() != '/') {
    return headed(label, folder, "ist kein absoluter Pfad (er muss mit „/“ beginnen).");
  }
  if (folder.find_first_of("#,") != std::string_view::npos || hasControl(folder)) {
    return headed(label, folder,
                  "enthält ein Zeichen, das die Konfigurationsdatei nicht speichern kann (#, "
                  "Komma, Zeilenumbruch oder Steuerzeichen).");
  }
  return {};
}

std::string folderAccessProblem(std::string_view label, const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return headed(label, folder, "existiert nicht.");
    if (errno == EACCES)
      return headed(label, folder, "kann nicht gelesen werden (keine Berechtigung).");
    return headed(label, folder, "kann nicht gelesen werden.");
  }
  if (!S_ISDIR(st.st_mode)) return headed(label, folder, "ist kein Ordner.");
  // stat succeeds without read permission on the folder itself, so opening it is the real test of
  // whether it can be listed.
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (errno == EACCES)
      return headed(label, folder, "kann nicht gelesen werden (keine Berechtigung).");
    return headed(label, folder, "kann nicht gelesen werden.");
  }
  ::closedir(d);
  return {};
}

std::string checkSettings(const config::Config& next, const config::Config& current) {
  if (auto p = foldersProblem("Musikordner", next.Libraries, current.Libraries); !p.empty()) {
    return p;
  }
  if (auto p = foldersProblem("Hörbuchordner", next.AudiobookLibraries, current.AudiobookLibraries);
      !p.empty()) {
    return p;
  }
  // An unchanged address skips the check, so an old value cannot block saving other fields.
  if (next.ListenAddress != current.ListenAddress && !listenAddressOK(next.ListenAddress)) {
    return headed("Adresse", next.ListenAddress,
                  "ist keine gültige Adresse: erwartet wird Host:Port mit einem Port von 1 bis "
                  "65535, etwa 127.0.0.1:8080 oder :8080 für alle Netzwerkschnittstellen.");
  }
  return {};
}

std::string toolProblem(std::string_view tool, const std::string& path) {
  const std::string head = std::string(tool);
  if (path.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return head + " nicht gefunden: " + path;
    }
    return ::access(path.c_str(), X_OK) == 0 ? std::string() : head + " nicht ausführbar: " + path;
  }
  if (!path.empty()) {
    // The lookup of posix_spawnp: every PATH entry in order (an empty one is the current
    // folder), and the usual folders when PATH is not set.
    const char* env = std::getenv("PATH");
    std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/bin:/usr/bin";
    while (true) {
      const auto colon = dirs.find(':');
      // With no colon left, substr takes the whole rest as the last entry. "/a::/b" yields "/a",
      // "." and "/b".
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      if (executable(dir + "/" + path)) return {};
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  // An empty path also ends here, as does a bare name whose only matches in PATH are not
  // executable.
  return head + " nicht gefunden: " + path;
}

}  // namespace musicweb
