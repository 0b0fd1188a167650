/*
 * Runs the media script inside the initialiser of a function-local static, so later calls return
 * the same folder; a failed run throws, and the next call tries again.
 */
#include "support/media.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "support/process.hpp"
#include "support/support.hpp"

namespace testsupport {

const std::string& generatedMedia() {
  static std::unique_ptr<TempDir> dir = [] {
    auto d = std::make_unique<TempDir>();
    RunResult r = run("/bin/sh", {sourceDir() + "/tests/fixtures/make_media.sh", d->path()},
                      d->path(), std::chrono::minutes(10));
    if (r.status != 0) throw std::runtime_error("make_media.sh: " + r.out + r.err);
    return d;
  }();
  return dir->path();
}

}  // namespace testsupport
