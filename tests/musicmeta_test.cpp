/*
 * Checks music metadata reading at three levels: the decoder that turns ffprobe's JSON into a
 * ProbeResult, the runner that starts child processes, and Probe and ExtractCover, which join the
 * two. Decoder cases are tables of literal JSON and start no process. Runner cases use short shell
 * commands and judge the ending apart from the captured output, because a failed run still carries
 * its text. The last group runs real ffprobe and ffmpeg on generated files shared by the whole
 * binary, so tests read those and write only into their own TempDir.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "musicmeta/probe.hpp"
#include "musicmeta/report.hpp"
#include "musicmeta/subprocess.hpp"
#include "support/media.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using musicmeta::ProbeResult;
using musicmeta::runProgram;
using testsupport::TempDir;

// The generated media, made once per test binary with the real ffmpeg.
const std::string& media() { return testsupport::generatedMedia(); }

std::string mediaFile(const std::string& name) { return media() + "/" + name; }

// ---- leadingInt, first, lowerTags --------------------------------------------------------

TEST(LeadingInt, TagValues) {
  // Text before the first number is skipped, so "CD2" gives 2, but a slash ends the search: "/5"
  // gives 0 and "12/" gives 12. A zero does not end it when another number follows, hence "0 7"
  // gives 7. The sign is dropped, only ASCII digits count, and a value too large for 64 bits stops
  // at INT64_MAX.
  static constexpr struct {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"3/12", 3}, {"2019-05-01", 2019}, {"CD2", 2}, {"1a2", 1}, {"-4", 4},    {"007", 7},
      {"0 7", 7},  {"/5", 0},            {"abc", 0}, {"", 0},    {"12/", 12},  {"٣", 0},
      {"99999999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(musicmeta::leadingInt(c.in), c.want);
  }
}

// The first non-empty text wins, and an empty result means that no candidate had one. Key folding
// reaches beyond ASCII: "ÄRGER" becomes "ärger".
TEST(Tags, FirstAndLowerTags) {
  EXPECT_EQ(musicmeta::first({"", "1999"}), "1999");
  EXPECT_EQ(musicmeta::first({"2004", "1999"}), "2004");
  EXPECT_EQ(musicmeta::first({"", ""}), "");
  auto lower = musicmeta::lowerTags({{"TITLE", "a"}, {"Album_Artist", "b"}, {"ÄRGER", "c"}});
  EXPECT_EQ(lower, (musicmeta::Tags{{"title", "a"}, {"album_artist", "b"}, {"ärger", "c"}}));
}

// ---- the report decoder ------------------------------------------------------------------

TEST(Report, LenientDecoding) {
  // Fields left out of a want initializer keep their defaults, and the whole result is compared,
  // so each case also proves that nothing else was filled in. The size cases sit on both sides of
  // the limit: 65537 bytes are dropped, 65536 are kept.
  static const struct {
    const char* name;
    std::string json;
    ProbeResult want;
  } cases[] = {
      {"keys in any case, unknown keys ignored",
       R"({"FORMAT":{"Format_Name":"flac","DURATION":"1.5","Bit_Rate":"320000","extra":[1,{}],
          "TAGS":{"TITLE":"T","Album_Artist":"AA","artist":"A","album":"Al","genre":"G"}},
          "Streams":[{"Codec_Type":"audio","codec_name":"flac","SAMPLE_RATE":"44100",
          "channels":2,"bits":7}],"other":null})",
       {.Title = "T",
        .Artist = "A",
        .AlbumArtist = "AA",
        .Album = "Al",
        .Genre = "G",
        .Codec = "flac",
        .Container = "flac",
        .SampleRate = 44100,
        .Channels = 2,
        .Duration = 1.5,
        .Bitrate = 320000}},
      {"date wins over year",
       R"({"format":{"tags":{"date":"2004-03-01","year":"1999"}}})",
       {.Year = 2004}},
      {"empty date gives way to year",
       R"({"format":{"tags":{"date":"","year":"1999"}}})",
       {.Year = 1999}},
      {"track and disc",
       R"({"format":{"tags":{"track":"3/12","disc":"CD2"}}})",
       {.TrackNumber = 3, .DiscNumber = 2}},
      {"container is the first name",
       R"({"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"}})",
       {.Container = "mov"}},
      {"first audio stream after a picture",
       R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","sample_rate":"1"},
          {"codec_type":"audio","codec_name":"mp3","sample_rate":"22050","channels":1},
          {"codec_type":"audio","codec_name":"aac","sample_rate":"48000","channels":6}]})",
       {.Codec = "mp3", .SampleRate = 22050, .Channels = 1}},
      {"codec_type is compared exactly",
       R"({"streams":[{"codec_type":"Audio","codec_name":"mp3","channels":2}]})",
       {}},
      {"numbers that do not read give 0",
       R"({"format":{"duration":"N/A","bit_rate":"fast"},
          "streams":[{"codec_type":"audio","sample_rate":"high"}]})",
       {}},
      {"non-finite durations give 0", R"({"format":{"duration":"nan"}})", {}},
      {"the first audio stream fills keys the format lacks (Ogg, Opus)",
       R"({"format":{"tags":{"TITLE":"F","album":""}},"streams":[
          {"codec_type":"video","tags":{"genre":"V"}},
          {"codec_type":"audio","tags":{"title":"S","ARTIST":"S","Album":"S","DATE":"2001"}},
          {"codec_type":"audio","tags":{"genre":"later stream"}}]})",
       {.Title = "F", .Artist = "S", .Year = 2001}},
      {"tag values above 64 KiB count as absent",
       (R"({"format":{"tags":{"title":")" + std::string(64 * 1024 + 1, 'x') + R"(","artist":")" +
        std::string(64 * 1024, 'y') + R"(","year":"1999"}}})"),
       {.Artist = std::string(64 * 1024, 'y'), .Year = 1999}},
      {"nulls leave fields empty",
       R"({"format":{"format_name":null,"tags":null},"streams":[null,{"channels":null}]})",
       {}},
      {"null document", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = musicmeta::parseReport(c.json);
    // The result must be checked before it is dereferenced below. A failed ASSERT leaves the whole
    // test, so the cases after it do not run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The counterpart of the lenient cases: null and unknown keys pass, but a value of the wrong kind
// fails the whole report. The text must also be exactly one JSON document, so words before or
// after it are errors too.
TEST(Report, WrongKindsAndBadSyntaxFail) {
  static constexpr struct {
    const char* name;
    const char* json;
  } cases[] = {
      {"number for text", R"({"format":{"format_name":5}})"},
      {"text for channels", R"({"streams":[{"channels":"2"}]})"},
      {"fraction for channels", R"({"streams":[{"channels":2.5}]})"},
      {"number tag value", R"({"format":{"tags":{"track":3}}})"},
      {"streams not a list", R"({"streams":{}})"},
      {"format not a record", R"({"format":[]})"},
      {"document not a record", R"([1,2])"},
      {"empty output", ""},
      {"error text before the report", "Invalid data\n{}"},
      {"trailing text", R"({} junk)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = musicmeta::parseReport(c.json);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isInvalid());
    EXPECT_TRUE(got.error().message().starts_with("json: ")) << got.error().message();
  }
}

TEST(Report, ChapterMarks) {
  using musicmeta::ChapterMark;
  // The two bytes of the last letter are numbers 1024 and 1025. A plain cut at 1024 bytes would
  // leave half a character, so the expected title falls back to 1023 bytes.
  const std::string longTitle = std::string(1023, 'a') + "\xC3\xA4";  // "ä" across the cut
  static const struct {
    const char* name;
    std::string chapters;
    std::vector<ChapterMark> want;
  } cases[] = {
      {"none", "[]", {}},
      {"a single chapter is no mark", R"([{"start_time":"0.000000","tags":{"title":"A"}}])", {}},
      {"sorted by start, untitled named by their place, odd starts at 0",
       R"([{"start_time":"5.5","tags":{"TITLE":"B"}},{"start_time":"0.000000"},)"
       R"({"start_time":"N/A","tags":{"title":"C"}}])",
       {{0, "Kapitel 1"}, {0, "C"}, {5.5, "B"}}},
      {"long titles cut on a character boundary",
       R"([{"start_time":"0","tags":{"title":")" + longTitle + R"("}},{"start_time":"1"}])",
       {{0, std::string(1023, 'a')}, {1, "Kapitel 2"}}},
  };
  // In the sorting case the untitled chapter is second in the input but first by start time, so it
  // becomes "Kapitel 1": places are counted after sorting. "N/A" also starts at 0, and the two
  // equal starts keep their input order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = musicmeta::parseReport(R"({"format":{},"streams":[],"chapters":)" + c.chapters + "}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Marks, c.want);
  }
  // A record where the chapter list belongs fails the report instead of counting as no chapters.
  auto bad = musicmeta::parseReport(R"({"chapters":{}})");
  EXPECT_FALSE(bad);
}

TEST(Report, ToolArguments) {
  EXPECT_EQ(musicmeta::probeArgs("/m/a.mp3"),
            (std::vector<std::string>{"-v", "error", "-show_format", "-show_streams",
                                      "-show_chapters", "-of", "json", "/m/a.mp3"}));
  // The filter caps the width at 600 and leaves narrower pictures alone; -2 makes ffmpeg derive an
  // even height that keeps the proportions. With -y ffmpeg overwrites an existing output file
  // without asking.
  EXPECT_EQ(musicmeta::coverArgs("/m/a.mp3", "/c/1.jpg"),
            (std::vector<std::string>{"-y", "-v", "error", "-i", "/m/a.mp3", "-map", "0:v:0",
                                      "-frames:v", "1", "-vf", "scale='min(600,iw)':-2",
                                      "/c/1.jpg"}));
}

// ---- the subprocess runner -----------------------------------------------------------------

TEST(RunProgram, CapturesBothStreamsInOrderAndTellsEndingsApart) {
  // The expected order holds only if both streams end up in one buffer as they are written;
  // collecting them separately would move "two" to the front or the end.
  auto r = runProgram({}, "sh", {"-c", "echo one; echo two >&2; echo three"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");

  r = runProgram({}, "sh", {"-c", "echo failing >&2; exit 3"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  EXPECT_EQ(r.output, "failing\n");

  // $$ is the shell's own process id, so the child dies by a signal. That ending is worded
  // differently from an exit status.
  r = runProgram({}, "sh", {"-c", "kill -KILL $$"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");

  // Standard input is empty: cat ends at once instead of waiting for a terminal.
  r = runProgram({}, "cat", {});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.output, "");

  // Arguments reach the program as they are: no shell splits or expands them.
  r = runProgram({}, "/bin/echo", {"a b", "$HOME", "'q'"});
  EXPECT_EQ(r.output, "a b $HOME 'q'\n");
}

TEST(RunProgram, StartFailures) {
  // A bare name is looked up on PATH. When nothing is found, the error is of the not-found kind
  // and names the program that could not be started.
  auto r = runProgram({}, "quaverdeck-no-such-tool", {});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().isNotFound());
  EXPECT_TRUE(r.status.error().message().starts_with("start quaverdeck-no-such-tool: "));

  TempDir dir;
  // The script exists but cannot be executed, which must be told apart from a missing program: the
  // kind is Permission.
  testsupport::writeFile(dir.join("tool"), "#!/bin/sh\necho hi\n");  // not executable
  r = runProgram({}, dir.join("tool"), {});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().kind(), core::ErrorKind::Permission);

  // A name with a folder part is never looked up on PATH.
  r = runProgram({}, "./sh", {"-c", "true"});
  EXPECT_FALSE(r.status);
}

TEST(RunProgram, ChildInheritsOnlyItsStandardStreams) {
  // Whatever the runner opens for itself (pipe, wake-up descriptor, pid descriptor) is
  // close-on-exec. The child may see 0, 1, 2, descriptors this test process itself inherited
  // without close-on-exec from whoever started it, and the one its shell opens to list them.
  std::set<int> want = {0, 1, 2};
  for (int fd = 3; fd < 1024; ++fd) {
    // fcntl returns -1 for a closed descriptor, so a value of 0 or more means that it is open.
    // Descriptors of 1024 and above are not looked at.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) want.insert(fd);
  }
  // A newly opened file gets the lowest free number, so the descriptor the shell uses to read the
  // folder lands in the first gap of the expected set. With only 0, 1 and 2 open, that is 3.
  int listing = 0;
  while (want.contains(listing)) ++listing;
  want.insert(listing);

  // The shell expands the pattern itself, so the listing shows the descriptors of the very process
  // that the runner started.
  auto r = runProgram({}, "sh", {"-c", "cd /proc/$$/fd && for f in *; do echo $f; done"});
  ASSERT_TRUE(r.status) << r.output;
  std::set<int> got;
  std::istringstream in(r.output);
  for (int fd; in >> fd;) got.insert(fd);
  EXPECT_EQ(got, want);
}

TEST(RunProgram, CancellationKillsAndReaps) {
  std::stop_source src;
  // The stop comes from a second thread because runProgram blocks this one until the child has
  // ended.
  std::thread firer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = runProgram(src.get_token(), "sleep", {"30"});
  // Joined before the first ASSERT: leaving the test with a joinable std::thread would end the
  // whole process.
  firer.join();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().isBareCancel());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // No child is left over, not even a zombie.
  errno = 0;
  // With no children at all, waitpid gives -1 and ECHILD. A zombie would give its process id and a
  // running child would give 0, so this one call rules out both.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A token that has already fired starts nothing.
  r = runProgram(src.get_token(), "sh", {"-c", "echo started"});
  // The same source is used again, since a stop request cannot be taken back. The empty output
  // below shows that the shell never got to run its echo.
  EXPECT_TRUE(r.status.error().isBareCancel());
  EXPECT_EQ(r.output, "");
}

TEST(RunProgram, BoundsOutputAndDoesNotWaitForGrandchildren) {
  // yes prints without end, so only the limit can finish this run. Exactly 1048576 bytes are kept,
  // and going over the limit is an error even though output was captured.
  auto r = runProgram({}, "yes", {}, 1 << 20);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().isInvalid());
  EXPECT_EQ(r.output.size(), std::size_t(1) << 20);

  // The child ends while a background process it left behind still holds the pipe: no wait
  // for it, and it is killed with the child's process group.
  auto start = std::chrono::steady_clock::now();
  // Reading until the pipe closes would take the full 3 seconds of the background sleep; the 2.5
  // second bound below separates the two behaviours. The shell prints the sleep's process id,
  // which stoi then reads from the output.
  r = runProgram({}, "sh", {"-c", "sleep 3 & echo $!"});
  ASSERT_TRUE(r.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(testsupport::processGone(std::stoi(r.output))) << r.output;
}

TEST(RunProgram, TimeLimitKillsTheWholeGroup) {
  using namespace std::chrono_literals;
  auto start = std::chrono::steady_clock::now();
  // wait keeps the shell alive next to its background sleep, so both exist when the 300 ms run
  // out. The process id was printed before that and is still in the output of the failed run.
  auto r =
      runProgram({}, "sh", {"-c", "sleep 30 & echo $!; wait"}, musicmeta::kMaxProgramOutput, 300ms);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "time limit of 300 ms exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(testsupport::processGone(std::stoi(r.output))) << r.output;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the child itself is reaped

  // A run inside its limit is untouched by it.
  r = runProgram({}, "sh", {"-c", "echo quick"}, musicmeta::kMaxProgramOutput, 10s);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.output, "quick\n");

  // Both tools' calls report it in their own form.
  TempDir dir;
  // exec replaces the shell with sleep, so the tool is one process that outlasts the 200 ms limit
  // by far. The file needs the chmod below before it can be started.
  testsupport::writeFile(dir.join("hang"), "#!/bin/sh\nexec sleep 30\n");
  ::chmod(dir.join("hang").c_str(), 0755);
  auto p = musicmeta::Probe({}, dir.join("hang"), mediaFile("plain.mp3"), 200ms);
  ASSERT_FALSE(p);
  // The message is built as tool, ending and captured text. The script printed nothing, so it
  // stops after the last colon and space.
  EXPECT_EQ(p.error().message(), "ffprobe: time limit of 200 ms exceeded: ");
  auto c = musicmeta::ExtractCover({}, dir.join("hang"), mediaFile("tagged.mp3"), dir.join("1.jpg"),
                                   200ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "cover: time limit of 200 ms exceeded: ");
}

// ---- Probe and ExtractCover on generated media ------------------------------------------

TEST(Probe, RealFilesOfEveryExtension) {
  // The container is the first of the names ffprobe gives, which is why an m4a file reports "mov".
  // Opus audio sits in an Ogg container, so container and codec differ there.
  static constexpr struct {
    const char* file;
    const char* container;
    const char* codec;
  } cases[] = {
      {"plain.mp3", "mp3", "mp3"},   {"plain.flac", "flac", "flac"},
      {"plain.m4a", "mov", "aac"},   {"plain.aac", "aac", "aac"},
      {"plain.ogg", "ogg", "vorbis"}, {"plain.opus", "ogg", "opus"},
      {"plain.wav", "wav", "pcm_s16le"}, {"plain.wma", "asf", "wmav2"},
      {"plain.aiff", "aiff", "pcm_s16be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = musicmeta::Probe({}, "ffprobe", mediaFile(c.file));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Container, c.container);
    EXPECT_EQ(p->Codec, c.codec);
    EXPECT_EQ(p->Channels, 1);
    EXPECT_GT(p->SampleRate, 0);
    // A lower bound instead of an exact length, because codecs that work in frames can pad the end
    // of the audio.
    EXPECT_GT(p->Duration, 0.3);
    // A missing title stays empty; the file name is not put in its place.
    EXPECT_EQ(p->Title, "");
  }
}

TEST(Probe, RealTags) {
  auto p = musicmeta::Probe({}, "ffprobe", mediaFile("tagged.mp3"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Title, "Lied");
  EXPECT_EQ(p->Artist, "Band");
  EXPECT_EQ(p->AlbumArtist, "Die Band");
  EXPECT_EQ(p->Album, "Platte");
  EXPECT_EQ(p->Genre, "Rock");
  EXPECT_EQ(p->Year, 2019);
  EXPECT_EQ(p->TrackNumber, 3);
  EXPECT_EQ(p->DiscNumber, 2);
  EXPECT_EQ(p->Codec, "mp3");  // the attached picture is not the audio stream

  p = musicmeta::Probe({}, "ffprobe", mediaFile("upper.flac"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title, "Laut");
  EXPECT_EQ(p->AlbumArtist, "Die Gruppe");
  EXPECT_EQ(p->Year, 2004);
  p = musicmeta::Probe({}, "ffprobe", mediaFile("yearonly.flac"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Year, 1999);
}

TEST(Probe, Failures) {
  auto p = musicmeta::Probe({}, "ffprobe", mediaFile("corrupt.mp3"));
  ASSERT_FALSE(p);
  // msg is used only until p is assigned again below, because it may refer to text inside the
  // current error.
  const auto& msg = p.error().message();
  EXPECT_TRUE(msg.starts_with("ffprobe: exit status 1: ")) << msg;
  EXPECT_NE(msg.back(), '\n');  // the captured text is trimmed
  // The runner's own error is kept as the cause, so a caller can inspect the ending without taking
  // the longer message apart.
  ASSERT_NE(p.error().cause(), nullptr);
  EXPECT_EQ(p.error().cause()->message(), "exit status 1");

  p = musicmeta::Probe({}, "/nonexistent/ffprobe", mediaFile("plain.mp3"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().isNotFound());
  EXPECT_TRUE(p.error().message().starts_with("ffprobe: start /nonexistent/ffprobe: "));
  EXPECT_TRUE(p.error().message().ends_with(": "));  // nothing was captured

  // A tool that exits 0 but prints something that is not a report: the decoder's error.
  TempDir dir;
  // The runner captures both streams together, so the warning comes before the {} and the text is
  // no longer a single JSON document. The exit status of 0 does not hide that.
  testsupport::writeFile(dir.join("fake"), "#!/bin/sh\necho 'warning: odd file' >&2\necho '{}'\n");
  ::chmod(dir.join("fake").c_str(), 0755);
  p = musicmeta::Probe({}, dir.join("fake"), mediaFile("plain.mp3"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("json: ")) << p.error().message();

  // Cancelled while the tool runs: the tool-error form around the cancellation.
  testsupport::writeFile(dir.join("slow"), "#!/bin/sh\nexec sleep 30\n");
  ::chmod(dir.join("slow").c_str(), 0755);
  std::stop_source src;
  std::thread firer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    src.request_stop();
  });
  p = musicmeta::Probe(src.get_token(), dir.join("slow"), mediaFile("plain.mp3"));
  firer.join();
  ASSERT_FALSE(p);
  // Probe wraps the cancellation: isCanceled still sees it through the wrapping, while
  // isBareCancel is true only for the plain form that runProgram returns.
  EXPECT_TRUE(p.error().isCanceled());
  EXPECT_FALSE(p.error().isBareCancel());
  EXPECT_TRUE(p.error().message().starts_with("ffprobe: context canceled: "));
}

// imageSize reads an image's width and height with ffprobe.
std::pair<int, int> imageSize(const std::string& path) {
  // The csv options drop the section name and put an x between the fields, so the output reads
  // like "600x400".
  auto r = runProgram({}, "ffprobe",
                      {"-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=width,height", "-of", "csv=p=0:s=x", path});
  int w = 0, h = 0;
  // Both numbers must be read. Any failure gives 0 by 0, which equals none of the expected sizes,
  // so the calling test fails there.
  if (!r.status || std::sscanf(r.output.c_str(), "%dx%d", &w, &h) != 2) return {0, 0};
  return {w, h};
}

TEST(ExtractCover, ScalesDownNeverUpAndReplaces) {
  TempDir dir;
  const std::string out = dir.join("1.jpg");
  auto s = musicmeta::ExtractCover({}, "ffmpeg", mediaFile("tagged.mp3"), out);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(imageSize(out), std::make_pair(600, 400));

  // An existing file at the output path is replaced.
  s = musicmeta::ExtractCover({}, "ffmpeg", mediaFile("smallcover.mp3"), out);
  ASSERT_TRUE(s) << s.error().message();
  // 300 is below the cap, since min(600, 300) is 300, so the picture is not enlarged. The new size
  // also proves that the first file was replaced.
  EXPECT_EQ(imageSize(out), std::make_pair(300, 200));

  // With no picture stream to map, ffmpeg fails, and no output file may be left behind.
  s = musicmeta::ExtractCover({}, "ffmpeg", mediaFile("plain.mp3"), dir.join("2.jpg"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("cover: exit status 1: ")) << s.error().message();
  EXPECT_FALSE(testsupport::exists(dir.join("2.jpg")));
}

}  // namespace
