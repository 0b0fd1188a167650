#pragma once
// The test media: tests/fixtures/make_media.sh run with the real ffmpeg, once per test program.
#include <string>

namespace testsupport {

// generatedMedia returns the folder of the generated files (made at the first call, removed
// when the program ends). Throws std::runtime_error with the script's output when it fails.
const std::string& generatedMedia();

}  // namespace testsupport
