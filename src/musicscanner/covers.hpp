#pragma once
// Cover picture files beside the database: "covers/<track id>.jpg" and
// "audiobook-covers/<chapter id>.jpg".
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace musicscanner {

// coverFile names the picture of a row: the folder of databasePath joined with folder and the
// id's digits plus ".jpg". A relative databasePath gives a relative file name.
std::string coverFile(const std::string& databasePath, std::string_view folder, std::int64_t id);

// extractCoverFile creates the picture's folder (0755) when missing and extracts the embedded
// picture of audioPath into target. ffmpeg writes a temporary file next to target that is
// renamed into place only on success, so a failed or interrupted extraction never leaves a
// truncated image where a good one was.
// Errors: ExtractCover's, or the rename's.
core::Status extractCoverFile(std::stop_token stop, const std::string& ffmpeg,
                              const std::string& audioPath, const std::string& target,
                              std::chrono::milliseconds limit);

}  // namespace musicscanner
