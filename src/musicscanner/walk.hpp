#pragma once
// The folder walk of a scan: depth first, each folder's entries in ascending byte order of their
// names, symbolic links never followed (the starting path included: a link is reported as a
// link and not descended into). Hidden names get no special treatment.
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace musicscanner {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::int64_t size = 0;   // bytes
  std::int64_t mtime = 0;  // modification time, whole seconds since 1970-01-01 UTC
};

// WalkFn sees every entry, the starting path included, with its information or with the error
// met while examining it (info is then null, or set for a folder that could not be read). An
// error returned by WalkFn ends the walk and is returned by walk.
using WalkFn =
    std::function<core::Status(const std::string& path, const FileInfo* info, const core::Error* err)>;

// walk visits root and, when it is a folder, everything below it. Paths handed to fn are root
// joined with the entry names by single slashes. A folder that cannot be opened or read is
// handed to fn with the error and nothing below it is visited.
core::Status walk(const std::string& root, const WalkFn& fn);

}  // namespace musicscanner
