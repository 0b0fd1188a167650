// The configuration file: defaults, the reader's rules, Save/Load round trips and the
// replace-whole behaviour of Save.
#include "config/config.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using testsupport::TempDir;

// Durations in the configuration are counted in nanoseconds: 60 seconds times 1'000'000'000.
constexpr std::int64_t kMinute = 60'000'000'000;

// This is the complete text of the default file, compared byte for byte, so a changed default or
// comment in the written file fails these tests.
constexpr std::string_view kDefaultFile = testsupport::kDefaultConfigFile;

// Hidden files are included, so a leftover temporary file shows up whatever its name. A folder
// that cannot be opened gives an empty list. The order is that of readdir, which is unspecified,
// so compare whole lists only when at most one entry is expected.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Neither "etc" nor "deep" exists beforehand, so Load has to create the whole chain of folders
// before it writes the file.
TEST(Config, MissingFileWritesDefaultsInNewFolder) {
  TempDir dir;
  const std::string path = dir.join("etc/deep/config.toml");
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(*cfg, config::defaults());
  EXPECT_EQ(testsupport::readFile(path), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(dir.join("etc/deep").c_str(), &st), 0);
  // The folder is requested with 0755 and the process umask takes bits away: a umask of 022 leaves
  // 0755, one of 077 leaves 0700. Computing the expectation keeps the test independent of the
  // environment it runs in.
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        // umask has no way to read the mask without setting it, so it is set to 0 and put back at
        // once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(config::defaults().ScanInterval, 30 * kMinute);

  // Loading the written file gives the defaults again, and the file is left as it was.
  auto again = config::Load(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, config::defaults());
  EXPECT_EQ(testsupport::readFile(path), kDefaultFile);
}

// A path that leads through a regular file fails for root too, so this test needs no check of the
// user.
TEST(Config, MissingFileInUnwritablePlaceFails) {
  TempDir dir;
  testsupport::writeFile(dir.join("plain"), "x");
  // A file where a folder should be: the default file cannot be written.
  auto cfg = config::Load(dir.join("plain/sub/config.toml"));
  ASSERT_FALSE(cfg.has_value());
}

TEST(Config, SaveLoadRoundTrip) {
  TempDir dir;
  const std::string path = dir.join("config.toml");
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x9f"
  // directly before "e" would be read as one escape, \x9fe. The same holds before "b", "c" and
  // "d". No text contains "#" or ",", which the format cannot carry; they are tested at the end.
  const std::vector<std::string> hostile = {
      "",
      "plain",
      R"(say "hi" \ back\slash \x41 \u00e9)",
      "tab\there\tand\nline\r\nbreaks",
      "  leading and trailing  ",
      "\t",
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5 e\xcc\x81",
      "no\xc2\xa0"
      "break\xe3\x80\x80space",
      "c1\xc2\x85"
      "control\x7f"
      "del\x01",
      "'x'",
      "`back`",
      "[bracketed]",
      "= sign = inside",
      "\xff invalid \xc3",
  };
  for (const auto& text : hostile) {
    SCOPED_TRACE(text);
    config::Config c = config::defaults();
    c.ListenAddress = text;
    c.DatabasePath = text;
    c.ThumbnailDir = text;
    c.FFmpegPath = text;
    c.FFprobePath = text;
    c.Language = text;
    c.ActiveTheme = text;
    c.PreferredAudioLanguage = text;
    c.PreferredSubtitleLanguage = text;
    // The lists keep their defaults for two of the texts: the empty one, because the reader drops
    // empty elements, and "[bracketed]", because brackets at the ends of the list value are
    // stripped.
    if (!text.empty() && text.find_first_of("[]") == std::string::npos) {
      c.Libraries = {text, "/music/b"};
      c.AudiobookLibraries = {text};
    }
    // The numbers cover a negative value and both ends of a 32-bit int. The lowest is written as a
    // subtraction because 2147483648 itself does not fit into an int.
    c.ThumbnailWidth = -5;
    c.ThumbnailCount = 2147483647;
    c.ScanWorkers = -2147483647 - 1;
    // This is 1h30m5.5s, so hours, minutes and a fraction of a second all have to survive.
    c.ScanInterval = 90 * kMinute + 5'500'000'000;
    ASSERT_TRUE(config::Save(path, c).has_value());
    auto back = config::Load(path);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c);
  }

  // List elements in brackets: the reader strips every bracket at both ends of the value,
  // so only elements inside the list keep theirs.
  config::Config c = config::defaults();
  c.Libraries = {"/a", "[mid]", "/z"};
  ASSERT_TRUE(config::Save(path, c).has_value());
  EXPECT_EQ(config::Load(path).value().Libraries, c.Libraries);

  // A duration read in any form is written back in the canonical one.
  testsupport::writeFile(path, "scan_interval = 45m\n");
  auto read = config::Load(path);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(config::Save(path, *read).has_value());
  // The leading line break in the search text makes sure the key starts a line. The value was read
  // without quotes and is written with them.
  EXPECT_NE(testsupport::readFile(path).find("\nscan_interval = \"45m0s\"\n"), std::string::npos);

  // The limits of the format: "#" cuts a line and "," splits list elements.
  c = config::defaults();
  c.Language = "de#1";
  c.Libraries = {"/a,b"};
  ASSERT_TRUE(config::Save(path, c).has_value());
  auto limited = config::Load(path);
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  // The saved line is language = "de#1". Cutting it at "#" leaves "de with an opening quote only,
  // and an unpaired quote is kept as part of the value.
  EXPECT_EQ(limited->Language, "\"de");
  // The saved value ["/a,b"] loses its brackets and is split at the comma into two pieces, each
  // with one unpaired quote that stays.
  EXPECT_EQ(limited->Libraries, (std::vector<std::string>{"\"/a", "b\""}));
}

// Each case is a whole file. Errors come in file order: an overlong line is reported even though a
// later line lacks its equals sign. Integers must be bare, whereas a duration may be bare or
// quoted, and '0' needs no unit; of the three quoted intervals the last one counts, 1.5h or 90
// minutes.
TEST(Config, LoadRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: success
    // A plain function pointer is enough because the checks capture nothing. It is null in the
    // cases that expect an error.
    void (*check)(const config::Config&);
  };
  // A byte order mark is not skipped. Before a comment it is all that remains once "#" has cut the
  // line, and a line without an equals sign is an error. Before a key it becomes part of the key,
  // which then matches none, so the language stays "de". In the last case "active_theme = " takes
  // 15 bytes, so the line has exactly 65535; its \r\n does not count towards the limit.
  const Case cases[] = {
      {"crlf",
       "listen_address = \"0.0.0.0:9\"\r\nlibraries = [\"/a\", \"/b\"]\r\nscan_workers = 8\r\n", "",
       [](const config::Config& c) {
         EXPECT_EQ(c.ListenAddress, "0.0.0.0:9");
         EXPECT_EQ(c.Libraries, (std::vector<std::string>{"/a", "/b"}));
         EXPECT_EQ(c.ScanWorkers, 8);
       }},
      {"no final line break", "language = \"en\"", "",
       [](const config::Config& c) { EXPECT_EQ(c.Language, "en"); }},
      {"bom before comment", "\xef\xbb\xbf# quaverdeck\nlanguage = \"en\"\n",
       "invalid config line: \xef\xbb\xbf", nullptr},
      {"bom before key", "\xef\xbb\xbflanguage = \"en\"\n", "",
       [](const config::Config& c) { EXPECT_EQ(c.Language, "de"); }},
      {"section headings and blanks",
       "[server]\n\n   \t\nlisten_address = host:1 # the address\n[paths]\nffprobe_path = /x\n", "",
       [](const config::Config& c) {
         // Section headings are skipped and do not qualify the keys below them: ffprobe_path means
         // the same under [paths] as at the top.
         EXPECT_EQ(c.ListenAddress, "host:1");
         EXPECT_EQ(c.FFprobePath, "/x");
       }},
      {"duplicate keys, last wins, list replaced",
       "libraries = [\"/a\", \"/b\"]\nlanguage = en\nlibraries = [\"/c\"]\nlanguage = fr\n", "",
       [](const config::Config& c) {
         // A repeated list key starts over instead of appending, so "/a" and "/b" are gone.
         EXPECT_EQ(c.Libraries, (std::vector<std::string>{"/c"}));
         EXPECT_EQ(c.Language, "fr");
       }},
      {"comment after number", "scan_workers = 4 # workers\nthumbnail_width=+12\n", "",
       [](const config::Config& c) {
         // Spaces around the equals sign are optional, and a leading plus sign is accepted.
         EXPECT_EQ(c.ScanWorkers, 4);
         EXPECT_EQ(c.ThumbnailWidth, 12);
       }},
      {"quoted number", "scan_workers = \"4\"\n",
       R"(config scan_workers: strconv.ParseInt: parsing "\"4\"": invalid syntax)", nullptr},
      {"number out of range", "thumbnail_count = 2147483648\n",
       R"(config thumbnail_count: strconv.ParseInt: parsing "2147483648": value out of range)",
       nullptr},
      {"empty scan workers: one per CPU", "scan_workers = 4\nscan_workers =\n", "",
       [](const config::Config& c) { EXPECT_EQ(c.ScanWorkers, 0); }},
      {"empty thumbnail width", "thumbnail_width =\n",
       R"(config thumbnail_width: strconv.ParseInt: parsing "": invalid syntax)", nullptr},
      {"empty ffmpeg path", "ffmpeg_path =   \n", "",
       [](const config::Config& c) { EXPECT_EQ(c.FFmpegPath, ""); }},
      {"scan interval bare", "scan_interval = 45m\n", "",
       [](const config::Config& c) { EXPECT_EQ(c.ScanInterval, 45 * kMinute); }},
      {"scan interval quoted",
       "scan_interval = '0'\nscan_interval = \"45m\"\nscan_interval = \"1.5h\"\n", "",
       [](const config::Config& c) { EXPECT_EQ(c.ScanInterval, 90 * kMinute); }},
      {"bad scan interval", "scan_interval = \"5 minutes\"\n",
       R"(config scan_interval: time: unknown unit " minutes" in duration "5 minutes")", nullptr},
      {"case-different key ignored", "Language = \"en\"\nLISTEN_ADDRESS = x\nunknown = 1\n", "",
       [](const config::Config& c) {
         EXPECT_EQ(c.Language, "de");
         EXPECT_EQ(c.ListenAddress, "127.0.0.1:8080");
       }},
      {"line without equals sign", "language = \"en\"\n  just words  # note\n",
       "invalid config line: just words", nullptr},
      {"value with equals and stray quote",
       "listen_address = a=b\nffmpeg_path = \"/opt/ff\nffprobe_path = \xc2\xa0/p\xe3\x80\x80\n", "",
       [](const config::Config& c) {
         // Only the first equals sign separates key and value; later ones belong to the value.
         EXPECT_EQ(c.ListenAddress, "a=b");
         EXPECT_EQ(c.FFmpegPath, "\"/opt/ff");
         // The value is surrounded by a no-break space and an ideographic space in UTF-8, so
         // trimming covers Unicode spaces and not just ASCII ones.
         EXPECT_EQ(c.FFprobePath, "/p");
       }},
      {"libraries variants", "libraries = /music\naudiobook_libraries = [\"\", \"/books\"]\n", "",
       [](const config::Config& c) {
         // A value without brackets counts as a list of one element, and the empty element of the
         // second list is dropped.
         EXPECT_EQ(c.Libraries, (std::vector<std::string>{"/music"}));
         EXPECT_EQ(c.AudiobookLibraries, (std::vector<std::string>{"/books"}));
       }},
      {"empty lists", "libraries = [[ ]]\naudiobook_libraries =\n", "",
       [](const config::Config& c) {
         // Both pairs of brackets are stripped, and the blank left between them is not an element.
         EXPECT_TRUE(c.Libraries.empty());
         EXPECT_TRUE(c.AudiobookLibraries.empty());
       }},
      {"line too long before the bad one",
       "language = \"" + std::string(70'000, 'x') + "\"\nno equals\n",
       "config line too long (more than 65535 bytes)", nullptr},
      {"longest line accepted", "active_theme = " + std::string(65535 - 15, 't') + "\r\n", "",
       [](const config::Config& c) { EXPECT_EQ(c.ActiveTheme.size(), 65535u - 15); }},
  };
  TempDir dir;
  const std::string path = dir.join("config.toml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path, so each write replaces the file of the case before.
    testsupport::writeFile(path, c.text);
    auto got = config::Load(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      if (c.check) c.check(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      // The complete message is compared, including the quoted value, so rewording an error in the
      // reader means updating this table.
      EXPECT_EQ(got.error().message(), c.error);
      // Errors in the content are marked as invalid; the tests for a folder and an unreadable file
      // look at the system error code instead.
      EXPECT_TRUE(got.error().isInvalid());
    }
    // Load never rewrites an existing file.
    EXPECT_EQ(testsupport::readFile(path), c.text);
  }
}

TEST(Config, ValueReaders) {
  // Outer blanks are trimmed first, then the escape inside double quotes becomes a real tab.
  EXPECT_EQ(config::unquote("  \"a\\tb\"  "), "a\tb");
  EXPECT_EQ(config::unquote("'x'"), "x");
  // Backquotes keep their content raw: the backslash and the "n" remain two characters.
  EXPECT_EQ(config::unquote("`raw\\n`"), "raw\\n");
  EXPECT_EQ(config::unquote("\"open"), "\"open");
  // The text begins and ends with a quote but is not a single quoted string, so it is returned
  // unchanged.
  EXPECT_EQ(config::unquote("\"a\" \"b\""), "\"a\" \"b\"");
  EXPECT_EQ(config::parseArray("[\"/a\", \"/b\"]"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(config::parseArray("[[\"/a\"]]"), (std::vector<std::string>{"/a"}));
  // Both the quoted empty element and the gaps between commas are dropped, which leaves one
  // element.
  EXPECT_EQ(config::parseArray("[\"\", \"/a\",,]"), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(config::parseArray("[ ]"), std::vector<std::string>{});
  EXPECT_EQ(config::parseArray("[\"\"]"), std::vector<std::string>{});
  EXPECT_EQ(config::parseArray(""), std::vector<std::string>{});
}

TEST(Config, FolderInsteadOfFile) {
  TempDir dir;
  auto got = config::Load(dir.path());
  ASSERT_FALSE(got.has_value());
  // Only a missing file leads to defaults being written. A folder at that path is an error that
  // carries the errno value.
  EXPECT_EQ(got.error().code(), EISDIR);
  EXPECT_TRUE(listDir(dir.path()).empty());  // nothing written over it
}

TEST(Config, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const std::string path = dir.join("config.toml");
  testsupport::writeFile(path, kDefaultFile);
  // Mode 0 denies reading even to the owner. Load must report that rather than treat the file as
  // missing and carry on with the defaults.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto got = config::Load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), EACCES);
}

TEST(Config, SaveKeepsOldFileOnFailure) {
  TempDir dir;
  const std::string path = dir.join("config.toml");
  const std::string old = "# hand-written\nlanguage = \"en\"\n";
  testsupport::writeFile(path, old);
  // The mode is an unusual one for a new file, so the last part of the test can tell whether Save
  // carried it over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  config::Config c = config::defaults();
  c.Libraries = {"/music"};

  // A write that fails half-way (the file size limit applies to root as well).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write exceeds the limit. Ignored, it lets the write
  // fail with an error that Save can report.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, since a process without privileges can raise it again up to
  // the hard limit.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored before anything is asserted: a failing ASSERT leaves
  // the test at once, and the 64-byte limit would then hit every later test that writes a file.
  auto status = config::Save(path, c);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(testsupport::readFile(path), old);
  // The old file is the only entry, so the half-written temporary file has been removed.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"config.toml"});

  // A folder where the file should be replaced.
  const std::string folder = dir.join("taken");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The file inside shows afterwards that the folder was neither emptied nor replaced.
  testsupport::writeFile(folder + "/inside", "x");
  EXPECT_FALSE(config::Save(folder, c).has_value());
  EXPECT_EQ(testsupport::readFile(folder + "/inside"), "x");

  // A read-only folder, where the temporary file cannot be made.
  if (::geteuid() != 0) {
    const std::string ro = dir.join("ro");
    ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
    testsupport::writeFile(ro + "/config.toml", old);
    ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
    // The folder is made writable again before the checks, because entries of a read-only folder
    // cannot be deleted when the test cleans up.
    auto denied = config::Save(ro + "/config.toml", c);
    ::chmod(ro.c_str(), 0755);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(testsupport::readFile(ro + "/config.toml"), old);
    EXPECT_EQ(listDir(ro), std::vector<std::string>{"config.toml"});
  }

  // A successful save replaces the text, keeps the permission bits and leaves nothing behind.
  ASSERT_TRUE(config::Save(path, c).has_value());
  EXPECT_EQ(config::Load(path).value(), c);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 also covers the set-ID and sticky bits, so Save may neither lose permission
  // bits nor add special ones.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The folders "taken" and, except for root, "ro" are still here, so the test looks for ".tmp" in
  // the names instead of comparing the whole list.
  for (const auto& name : listDir(dir.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos);
}

TEST(Config, SaveThroughSymlinkKeepsLink) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("real").c_str(), 0755), 0);
  testsupport::writeFile(dir.join("real/config.toml"), "language = \"en\"\n");
  // A relative target is resolved from the folder that holds the link, not from the working
  // directory, and Save has to follow it in the same way.
  ASSERT_EQ(::symlink("real/config.toml", dir.join("link.toml").c_str()), 0);

  config::Config c = config::defaults();
  c.Language = "fr";
  ASSERT_TRUE(config::Save(dir.join("link.toml"), c).has_value());

  struct stat st {};
  // lstat describes the link itself, where stat would follow it. Had Save renamed its temporary
  // file onto the link's path, a regular file would be found here.
  ASSERT_EQ(::lstat(dir.join("link.toml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(config::Load(dir.join("real/config.toml")).value().Language, "fr");
  EXPECT_EQ(listDir(dir.join("real")), std::vector<std::string>{"config.toml"});

  // A dangling link: the file is created where the link points.
  ASSERT_EQ(::symlink("real/new.toml", dir.join("dangling.toml").c_str()), 0);
  ASSERT_TRUE(config::Save(dir.join("dangling.toml"), c).has_value());
  // Reading the target by its own path shows that the text went through the link.
  EXPECT_EQ(config::Load(dir.join("real/new.toml")).value(), c);
}

TEST(Config, SaveWithoutFolderPart) {
  TempDir dir;
  const std::string cwd = [] {
    char buf[4096];
    return std::string(::getcwd(buf, sizeof buf));
  }();
  // The working directory belongs to the whole process. It is restored before the results are
  // checked, so that a failing ASSERT cannot leave later tests in a temporary folder.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto saved = config::Save("plain.toml", config::defaults());
  auto loaded = config::Load("plain.toml");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_TRUE(loaded.has_value());
  // Saving the defaults gives the same bytes as the file that Load writes when none exists.
  EXPECT_EQ(testsupport::readFile(dir.join("plain.toml")), kDefaultFile);
}

TEST(Config, CloneIsIndependent) {
  config::Config a = config::defaults();
  a.Libraries = {"/a"};
  config::Config b = a.Clone();
  // One list is changed from a filled state and one from an empty state; neither change may reach
  // the original.
  b.Libraries.push_back("/b");
  b.AudiobookLibraries.push_back("/c");
  EXPECT_EQ(a.Libraries, std::vector<std::string>{"/a"});
  EXPECT_TRUE(a.AudiobookLibraries.empty());
}

}  // namespace
