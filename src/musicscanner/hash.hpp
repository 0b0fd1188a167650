#pragma once
// The quick content hash of a track file.
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace musicscanner {

// kQuickHashBytes: only the start of a file is hashed, so a new file costs at most this much
// reading.
inline constexpr std::int64_t kQuickHashBytes = 1 << 20;

// quickHash returns the SHA-256 of the first min(size, 1 MiB) bytes of the file, as 64
// lower-case hexadecimal digits. A file shorter than size is hashed up to its end.
// Errors: the open or read error (kinds from errno).
core::Result<std::string> quickHash(const std::string& path, std::int64_t size);

}  // namespace musicscanner
