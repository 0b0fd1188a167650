#pragma once
// The folder walk of a scan: depth first, each folder's entries in ascending byte order of their
// names, symbolic links below the starting path never followed (a link is reported as a link and
// not descended into, so no loop can form); the starting path itself is followed when it is a
// link. Hidden names get no special treatment.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace musicscanner {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::int64_t size = 0;   // bytes
  std::int64_t mtime = 0;  // modification time, whole seconds since 1970-01-01 UTC
  int note = 0;            // the caller's own mark, left by its FolderFn; the walk sets only 0
};

// WalkFn sees every entry, the starting path included, with its information or with the error
// met while examining it (info is then null, or set for a folder that could not be read). An
// error returned by WalkFn ends the walk and is returned by walk.
using WalkFn =
    std::function<core::Status(const std::string& path, const FileInfo* info, const core::Error* err)>;

// One entry of a folder as the walk examined it: info is meaningful only when error is 0.
struct Entry {
  std::string path;
  FileInfo info;
  int error = 0;  // errno of the failed examination
};

// FolderFn sees, for each folder that could be read, all its entries (in the order they will be
// handed to fn) after they were examined and before the first of them reaches fn, so that a
// caller can prepare the work of a whole folder at once and leave what it found in each
// entry's info.note, which fn then sees. It cannot end the walk.
using FolderFn = std::function<void(std::vector<Entry>& entries)>;

// walk visits root and, when it is a folder, everything below it. Paths handed to fn are root
// joined with the entry names by single slashes. A folder that cannot be opened or read is
// handed to fn with the error and nothing below it is visited. The entries of a folder are
// examined together, after the folder itself went to fn and before its first entry does.
core::Status walk(const std::string& root, const WalkFn& fn, const FolderFn& folder = {});

}  // namespace musicscanner
