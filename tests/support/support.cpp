/*
 * Supplies scratch folders and whole-file reads and writes for the other test helpers. TempDir
 * owns its folder from construction to destruction, while the free functions keep no state and
 * take complete paths.
 */
#include "support/support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so it needs this
  // writable string, which then holds the real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qdtest-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows symbolic links; without the second test, chmod could change a folder
    // outside the temporary one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened yields an empty string, not an exception; processGone depends on
// this.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void damageDatabasePage(const std::string& path, int page) {
  std::string bytes = readFile(path);
  if (bytes.size() < 100) throw std::runtime_error(path + " is no database");
  // The page size sits big-endian at offset 16; 1 stands for 65536.
  std::size_t size = (std::size_t(std::uint8_t(bytes[16])) << 8) | std::uint8_t(bytes[17]);
  if (size == 1) size = 65536;
  // Pages count from 1: with a page size of 4096, page 2 starts at byte 4096. Page 1 is refused
  // because it begins with the file header.
  const std::size_t at = size * std::size_t(page - 1);
  if (page < 2 || at >= bytes.size()) throw std::runtime_error(path + ": no such page");
  bytes[at] = 0x07;
  writeFile(path, bytes);
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace testsupport
