#pragma once
// Shared test helpers: temporary folders, small file helpers and paths of the build.
#include <string>
#include <string_view>

namespace testsupport {

// TempDir makes a fresh folder under $TMPDIR (or /tmp) and removes it with everything inside
// when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // join returns path()/rel.
  std::string join(std::string_view rel) const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// The built program and the source tree.
inline std::string binaryPath() { return QD_BINARY_PATH; }
inline std::string sourceDir() { return QD_SOURCE_DIR; }

}  // namespace testsupport
