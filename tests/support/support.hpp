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
// damageDatabasePage overwrites the type byte of one b-tree page of a closed SQLite file (by
// default page 2, the root of the first table its schema created) with a value no page has: the
// header still reads, an integrity check does not pass.
void damageDatabasePage(const std::string& path, int page = 2);

// The built program and the source tree.
inline std::string binaryPath() { return QD_BINARY_PATH; }
inline std::string sourceDir() { return QD_SOURCE_DIR; }

// The configuration file that a first start writes, byte for byte.
inline constexpr std::string_view kDefaultConfigFile =
    "# quaverdeck\n"
    "listen_address = \"127.0.0.1:8080\"\n"
    "database_path = \"data/library.db\"\n"
    "libraries = []\n"
    "audiobook_libraries = []\n"
    "thumbnail_dir = \"data/thumbnails\"\n"
    "thumbnail_width = 480\n"
    "thumbnail_count = 3\n"
    "scan_interval = \"30m0s\"\n"
    "scan_workers = 4\n"
    "ffmpeg_path = \"ffmpeg\"\n"
    "ffprobe_path = \"ffprobe\"\n"
    "language = \"de\"\n"
    "active_theme = \"\"\n"
    "preferred_audio_language = \"\"\n"
    "preferred_subtitle_language = \"\"\n";

}  // namespace testsupport
