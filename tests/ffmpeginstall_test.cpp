/*
 * Checks how install progress is written as JSON and that InstallWithProgress fails cleanly, with
 * the error text expected where the platform is not Windows.
 */
#include "ffmpeginstall/install.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

TEST(ProgressJSON, KeysInOrderAndShortestNumbers) {
  static const struct {
    const char* name;
    ffmpeginstall::Progress p;
    const char* want;
  } cases[] = {
      {"zero", {}, R"({"phase":"","downloaded":0,"total":0,"bytes_per_second":0})"},
      {"starting", {"starting", 0, 0, 0},
       R"({"phase":"starting","downloaded":0,"total":0,"bytes_per_second":0})"},
      {"downloading", {"downloading", 1536, 80000000, 1048576.5},
       R"({"phase":"downloading","downloaded":1536,"total":80000000,"bytes_per_second":1048576.5})"},
  };
  // Comparing the whole text also fixes the key order, which a parsed comparison would ignore.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::JsonWriter w;
    ffmpeginstall::toJSON(w, c.p);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(ProgressJSON, NonFiniteSpeedFailsTheWriter) {
  core::JsonWriter w;
  // toJSON returns nothing that is checked here; the bad speed shows up only in the writer's
  // state.
  ffmpeginstall::toJSON(w, {"downloading", 1, 2, std::nan("")});
  EXPECT_FALSE(w.ok());
}

TEST(InstallWithProgress, FailsAtOnceWithoutReportingOrWriting) {
  testsupport::TempDir dir;
  int reports = 0;
  // A default stop token can never request a stop, so the failure does not come from cancellation.
  auto got = ffmpeginstall::InstallWithProgress(
      std::stop_token{}, dir.join("ffmpeg"),
      [&](const ffmpeginstall::Progress&) { ++reports; });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "automatic installation is currently only available on Windows");
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(testsupport::exists(dir.join("ffmpeg")));
}

}  // namespace
