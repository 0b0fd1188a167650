#pragma once
// What one scan run carries from file to file; shared by the run and the two imports.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "musicmeta/probe.hpp"
#include "musicscanner/scanner.hpp"

namespace musicscanner {

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

// What one run remembers: every path handed to an import, and the roots whose rows it must
// keep because the folder could not be looked at.
struct Scanner::RunState {
  config::Config cfg;  // the snapshot taken at the start
  musicmeta::ToolLimits limits;
  std::string cwd;
  PathSet tracks;
  PathSet chapters;
  std::vector<std::string> sparedTracks;
  std::vector<std::string> sparedChapters;
};

}  // namespace musicscanner
