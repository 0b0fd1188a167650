/*
 * Checks the logging chain from level names and line format through the writers, the rotating file
 * and the in-memory store to the process logger that joins them. Handler tests log through a
 * Logger into a RecordingWriter and compare its lines once normalised has replaced the changing
 * timestamp. Rotation tests work on real files in a TempDir and read the file and its numbered
 * backups back. Store handler tests look at both ends, because one record becomes a store entry
 * and also a text line. StdoutCapture redirects the descriptor of the whole process, so its scope
 * must enclose the logging it observes.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/fs.hpp"
#include "core/time.hpp"
#include "logging/rotate.hpp"
#include "logging/setup.hpp"
#include "logging/store.hpp"
#include "support/support.hpp"

namespace {

using namespace logging;
using testsupport::TempDir;

// Keeps every Write call as one element, so a test sees how lines were cut.
class RecordingWriter : public Writer {
 public:
  // The view is copied into an owned string because the caller's buffer may be gone when the test
  // looks. Returning the full size reports a complete write.
  core::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    writes.emplace_back(data);
    return data.size();
  }
  // Returns a copy taken under the lock, so the caller can walk it while other threads still
  // write.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

class FailingWriter : public Writer {
 public:
  // Fails on each call with a fixed message, which lets tests recognise this very error after it
  // has passed through a handler.
  core::Result<std::size_t> Write(std::string_view) override {
    return core::fail(core::Error::io("disk on fire"));
  }
};

// Anchored at the line start and ending with the space after the field, so a time value further
// along the line cannot match. It demands exactly three fraction digits and either Z or a numeric
// offset with a colon.
const std::regex kTimeField(
    R"(^time=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}) )");

// The line with its time field replaced by "time=T", after checking the field's form.
std::string normalised(const std::string& line) {
  // EXPECT is used because ASSERT cannot return from a function with a result. A line that does
  // not match comes back unchanged, so the caller's comparison fails too and shows the text.
  EXPECT_TRUE(std::regex_search(line, kTimeField)) << line;
  return std::regex_replace(line, kTimeField, "time=T ", std::regex_constants::format_first_only);
}

// getline drops the newline, and a final newline adds no empty element: "a\nb\n" gives "a" and
// "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Sends standard output into a file for the life of the object.
class StdoutCapture {
 public:
  // Flushing first sends text already held by stdio to the old target instead of the file. The
  // duplicate in saved_ keeps that target open while descriptor 1 points at the file; the extra
  // descriptor from open can then be closed.
  explicit StdoutCapture(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // The flush must come before the descriptor is restored, otherwise stdio text printed during the
  // capture would end up on the real output.
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  // Owned duplicate of the original standard output, closed by the destructor.
  int saved_;
};

// ---- levels and the text handler ------------------------------------------------------------

TEST(LevelName, NamesAndDistances) {
  // A level between names is written as its distance from the next lower name: -2 is 2 above DEBUG
  // at -4, hence DEBUG+2. Below DEBUG the distance turns negative, so -8 gives DEBUG-4.
  static constexpr struct {
    int level;
    const char* want;
  } cases[] = {
      {-8, "DEBUG-4"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-2, "DEBUG+2"}, {0, "INFO"},
      {2, "INFO+2"},   {4, "WARN"},     {7, "WARN+3"}, {8, "ERROR"},    {12, "ERROR+4"},
  };
  for (const auto& c : cases) EXPECT_EQ(levelName(c.level), c.want) << c.level;
}

TEST(TextHandler, LineFormat) {
  // Each row gives one record and the exact text expected after the time field. Quotes appear
  // around empty values and around those with spaces, equals signs, quotes, line breaks or invalid
  // bytes; keys follow the same rule. Raw strings hold the escapes as they stand in the output, so
  // \n there is a backslash and an n.
  const struct {
    const char* name;
    int level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;  // after "time=T "
  } cases[] = {
      {"bare message", 0, "ready", {}, "level=INFO msg=ready"},
      {"message with a space", 0, "load config", {}, R"(level=INFO msg="load config")"},
      {"error attribute",
       8,
       "open database",
       {{"error", core::Error::io("open data/x.db: permission denied")}},
       R"(level=ERROR msg="open database" error="open data/x.db: permission denied")"},
      {"empty value and empty message", 4, "", {{"path", ""}}, R"(level=WARN msg="" path="")"},
      {"value with =", 0, "m", {{"q", "a=b"}}, R"(level=INFO msg=m q="a=b")"},
      {"value with a newline", 0, "m", {{"v", "a\nb"}}, R"(level=INFO msg=m v="a\nb")"},
      {"invalid UTF-8", 0, "m", {{"v", "ok\xff"}}, R"(level=INFO msg=m v="ok\xff")"},
      {"quote and backslash",
       0,
       "m",
       {{"v", "say \"hi\\\""}},
       R"(level=INFO msg=m v="say \"hi\\\"")"},
      {"non-ASCII letters stay bare",
       0,
       "m",
       {{"artist", "Künstler"}},
       "level=INFO msg=m artist=Künstler"},
      {"non-breaking space", 0, "m", {{"v", "a\u00a0b"}}, R"(level=INFO msg=m v="a\u00a0b")"},
      {"key with a space", 0, "m", {{"a b", 1}}, R"(level=INFO msg=m "a b"=1)"},
      {"level between names", 2, "m", {}, "level=INFO+2 msg=m"},
      {"numbers and switches",
       0,
       "m",
       {{"i", -3}, {"u", 42u}, {"f", 1.5}, {"tenth", 0.1}, {"big", 1e21}, {"b", true}},
       "level=INFO msg=m i=-3 u=42 f=1.5 tenth=0.1 big=1e+21 b=true"},
      {"durations",
       0,
       "m",
       {{"d", Duration{1500 * 1000 * 1000}},
        {"long", Duration{std::chrono::nanoseconds(std::chrono::minutes(90)).count()}}},
       "level=INFO msg=m d=1.5s long=1h30m0s"},
      {"group value spread under its key",
       0,
       "m",
       {{"req", Group{{"method", "GET"}, {"status", 200}}}, {"empty", Group{}}, {"after", 1}},
       "level=INFO msg=m req.method=GET req.status=200 after=1"},
      {"nested group and a group without key",
       0,
       "m",
       {{"a", Group{{"b", Group{{"c", "x y"}}}}}, {"", Group{{"flat", 1}}}},
       R"(level=INFO msg=m a.b.c="x y" flat=1)"},
  };
  // A fresh writer per row means the single recorded element is the complete line. It also proves
  // that the handler sends text and newline in one Write, which keeps lines whole when several
  // threads share a writer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<RecordingWriter>();
    Logger logger(NewTextHandler(out));
    logger.log(c.level, c.msg, c.attrs);
    auto writes = out->all();
    // These two checks are ASSERTs because writes[0] and back() below would be undefined on an
    // empty list or string.
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_FALSE(writes[0].empty());
    EXPECT_EQ(writes[0].back(), '\n');
    EXPECT_EQ(normalised(writes[0]), "time=T " + c.want + "\n");
  }
}

TEST(TextHandler, TimeValuesUseTheRecordTimeForm) {
  auto out = std::make_shared<RecordingWriter>();
  auto h = NewTextHandler(out);
  // The 123 milliseconds at the end make a dropped or rounded fraction visible.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  ASSERT_TRUE(h->Handle(Record{t, 0, "m", {{"at", t}}}));
  // The expected stamp comes from the shared formatter, so the test names no time zone of its own.
  // The same text must appear as the record time and as the attribute value.
  std::string stamp = core::formatRFC3339Millis(t);
  EXPECT_EQ(out->all().at(0), "time=" + stamp + " level=INFO msg=m at=" + stamp + "\n");
}

TEST(TextHandler, BoundAttributesAndGroups) {
  auto out = std::make_shared<RecordingWriter>();
  Logger logger(NewTextHandler(out));
  // Attributes bound before a group stay outside it; those after it and the record's get it.
  Logger derived = logger.With({{"a", 1}}).WithGroup("g").With({{"b", 2}}).WithGroup("h");
  // The prefix grows with each group: a is bound before any group, b inside g, and c arrives with
  // the record inside both, giving a, g.b and g.h.c.
  derived.info("m", {{"c", 3}});
  // Without record attributes the open group h leaves no trace in the line.
  derived.info("no attrs");
  // With and WithGroup return new loggers, so the one they started from must still write a bare c.
  logger.info("base untouched", {{"c", 3}});
  auto writes = out->all();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(normalised(writes[0]), "time=T level=INFO msg=m a=1 g.b=2 g.h.c=3\n");
  EXPECT_EQ(normalised(writes[1]), "time=T level=INFO msg=\"no attrs\" a=1 g.b=2\n");
  EXPECT_EQ(normalised(writes[2]), "time=T level=INFO msg=\"base untouched\" c=3\n");
}

TEST(TextHandler, BelowInfoIsNotWrittenAndErrorsAreReturned) {
  auto out = std::make_shared<RecordingWriter>();
  auto h = NewTextHandler(out);
  EXPECT_FALSE(h->Enabled(int(Level::Debug)));
  // The limit lies exactly at INFO, which is 0: -1 is already refused.
  EXPECT_FALSE(h->Enabled(-1));
  EXPECT_TRUE(h->Enabled(int(Level::Info)));
  Logger(h).debug("hidden");
  EXPECT_TRUE(out->all().empty());

  // Handle is called directly here because it returns the writer's error, while Logger has no way
  // to hand it to its caller.
  auto failing = NewTextHandler(std::make_shared<FailingWriter>());
  auto s = failing->Handle(Record{std::chrono::system_clock::now(), 0, "m", {}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk on fire");
  Logger(failing).error("dropped quietly");  // the logger swallows the error

  // The discarding logger reports even ERROR as disabled, and logging to it must simply do
  // nothing.
  EXPECT_FALSE(discardLogger().handler()->Enabled(int(Level::Error)));
  discardLogger().error("nothing");
}

// ---- writers --------------------------------------------------------------------------------

TEST(Writers, MultiWriterStopsAtTheFirstFailure) {
  auto first = std::make_shared<RecordingWriter>();
  auto last = std::make_shared<RecordingWriter>();
  MultiWriter both({first, last});
  auto n = both.Write("line\n");
  ASSERT_TRUE(n);
  // The count is the length of the data, 5, and not the sum of 10 over both writers.
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(first->all(), std::vector<std::string>{"line\n"});
  EXPECT_EQ(last->all(), std::vector<std::string>{"line\n"});

  auto after = std::make_shared<RecordingWriter>();
  // The failing writer stands first, so an empty record in the second shows that the loop ended at
  // the error.
  MultiWriter broken({std::make_shared<FailingWriter>(), after});
  EXPECT_FALSE(broken.Write("x\n"));
  EXPECT_TRUE(after->all().empty());
}

TEST(Writers, StdoutWriterWritesUnbuffered) {
  TempDir dir;
  std::string captured = dir.join("stdout");
  {
    // The file is read inside this scope on purpose: the destructor flushes stdio and would hide a
    // writer that buffers.
    StdoutCapture capture(captured);
    StdoutWriter w;
    auto n = w.Write("one\n");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
    // Nothing is held back in a buffer: the bytes are in the file before any flush.
    EXPECT_EQ(testsupport::readFile(captured), "one\n");
  }
}

// ---- rotating file --------------------------------------------------------------------------

std::string backup(const std::string& p, int n) { return p + "." + std::to_string(n); }

// The limit is 100 throughout. A write rotates when the present size plus the new data is greater
// than the limit, so reaching it exactly is allowed.
TEST(RotatingWriter, RotatesOnlyPastTheLimit) {
  TempDir dir;
  std::string p = dir.join("logs/q.log");
  // The file exists before the writer opens it. Its 90 bytes must be kept and must count toward
  // the limit.
  testsupport::writeFile(p, std::string(90, 'a'));
  auto made = NewRotatingWriter(p, 100);
  ASSERT_TRUE(made.status) << made.status.error().message();
  auto& w = *made.writer;

  auto n = w.Write(std::string(10, 'b'));  // exactly max: still fits
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(testsupport::readFile(p).size(), 100u);
  EXPECT_FALSE(testsupport::exists(backup(p, 1)));

  // 100 + 1 is past 100, so the full file becomes backup 1 and the new file starts with this byte
  // alone.
  ASSERT_TRUE(w.Write("c"));  // one byte more rotates first
  EXPECT_EQ(testsupport::readFile(p), "c");
  EXPECT_EQ(testsupport::readFile(backup(p, 1)), std::string(90, 'a') + std::string(10, 'b'));
  // No older backups existed; none appear.
  EXPECT_FALSE(testsupport::exists(backup(p, 2)));
  EXPECT_FALSE(testsupport::exists(backup(p, 3)));

  // The size is that of the open file, so bytes appended by someone else count.
  {
    core::UniqueFd other(::open(p.c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(core::writeAll(other.get(), std::string(95, 'x')));
  }
  // The file holds 1 + 95 = 96 bytes, and 96 + 10 = 106 forces a rotation. A writer that counted
  // just its own bytes would see 1 + 10 = 11 and append.
  ASSERT_TRUE(w.Write("0123456789"));
  EXPECT_EQ(testsupport::readFile(p), "0123456789");
  EXPECT_EQ(testsupport::readFile(backup(p, 1)), "c" + std::string(95, 'x'));
  // The earlier backup 1 has moved up to make room for the new one.
  EXPECT_TRUE(testsupport::exists(backup(p, 2)));
  EXPECT_TRUE(w.Close());
}

// Each text, such as "gen0-data\n", is exactly 10 bytes and so fills the file to its limit. Six
// writes cause five rotations: gen5 is current, gen4 to gen2 are the backups, and gen1 and gen0
// have dropped off the end.
TEST(RotatingWriter, KeepsThreeBackups) {
  TempDir dir;
  std::string p = dir.join("q.log");
  auto made = NewRotatingWriter(p, 10);
  ASSERT_TRUE(made.status);
  for (int gen = 0; gen <= 5; ++gen) {  // the first fills the file, each later one rotates
    ASSERT_TRUE(made.writer->Write("gen" + std::to_string(gen) + "-data\n"));
  }
  EXPECT_EQ(testsupport::readFile(p), "gen5-data\n");
  EXPECT_EQ(testsupport::readFile(backup(p, 1)), "gen4-data\n");
  EXPECT_EQ(testsupport::readFile(backup(p, 2)), "gen3-data\n");
  EXPECT_EQ(testsupport::readFile(backup(p, 3)), "gen2-data\n");
  EXPECT_FALSE(testsupport::exists(backup(p, 4)));

  // The mask can be read only by setting it, so it is cleared for a moment and put back at once.
  // The file mode must be 0644 minus the bits the mask removes.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// Rotation looks at size plus data and makes no exception for an empty file: 0 + 25 is past 10, so
// an empty backup 1 appears. The data is not split to fit.
TEST(RotatingWriter, OversizedWriteRotatesEvenAnEmptyFile) {
  TempDir dir;
  std::string p = dir.join("q.log");
  auto made = NewRotatingWriter(p, 10);
  ASSERT_TRUE(made.status);
  std::string big(25, 'z');
  auto n = made.writer->Write(big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 25u);
  EXPECT_EQ(testsupport::readFile(p), big);  // written whole, over the limit
  EXPECT_EQ(testsupport::readFile(backup(p, 1)), "");
  // The file now stands at 25, already past the limit, so a single byte rotates it again and the
  // empty backup moves on.
  ASSERT_TRUE(made.writer->Write("y"));
  EXPECT_EQ(testsupport::readFile(p), "y");
  EXPECT_EQ(testsupport::readFile(backup(p, 1)), big);
}

// With a read-only folder the renames fail, the reopened file is the same one, and logging goes
// on into it. Returns what went wrong, empty when all is well.
std::string readOnlyFolderScenario(const std::string& root) {
  // Failures are returned as text because this function may run in a forked child, where a failed
  // expectation would not reach the parent's test result.
  std::string folder = root + "/logs";
  std::string p = folder + "/q.log";
  auto made = NewRotatingWriter(p, 20);
  if (!made.status) return "open: " + made.status.error().message();
  if (!made.writer->Write(std::string(15, 'a'))) return "first write failed";
  // The mode changes after the first write, so the file already exists. Without write permission
  // on the folder its names cannot be changed, yet the file itself can still be opened for
  // appending.
  if (::chmod(folder.c_str(), 0555) != 0) return "chmod failed";
  // Both writes pass the limit of 20, at 15 + 10 = 25 and then 25 + 10 = 35, so the rotation is
  // tried and fails twice.
  for (int i = 0; i < 2; ++i) {
    auto n = made.writer->Write(std::string(10, 'b'));
    if (!n) return "write after chmod: " + n.error().message();
  }
  if (testsupport::exists(backup(p, 1))) return "a backup appeared in a read-only folder";
  // All 35 bytes must be in the one file, which also shows that the reopening did not truncate it.
  if (testsupport::readFile(p) != std::string(15, 'a') + std::string(20, 'b')) {
    return "unexpected content: " + testsupport::readFile(p);
  }
  return "";
}

TEST(RotatingWriter, ReadOnlyFolderKeepsAppendingToTheSameFile) {
  TempDir dir;
  // An ordinary user can run the scenario in this process; the fork below is needed just for root.
  if (::geteuid() != 0) {
    EXPECT_EQ(readOnlyFolderScenario(dir.path()), "");
    return;
  }
  // Permissions do not stop root, so the scenario runs in a child that gives up root.
  const uid_t nobody = 65534;
  // The child must be able to create the log folder after it has given up root, so the temporary
  // folder is handed over first.
  ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its result through the pipe and leaves by _exit, so that no destructor or exit
  // handler belonging to the parent's test run is executed a second time.
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    // The group has to go first: once the user ID is no longer root, the process may not change
    // its group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      result = "cannot drop root";
    } else if (::access(dir.path().c_str(), W_OK | X_OK) != 0) {
      result = "skip";  // a temporary folder below a root-only parent
    } else {
      result = readOnlyFolderScenario(dir.path());
    }
    (void)core::writeAll(fds[1], result);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[256];
  // The loop ends at end of file, which comes once the child has exited. The parent must have
  // closed its own write end before, or read would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal also leaves the pipe empty, which would look like success. This
  // check tells the two apart.
  EXPECT_TRUE(WIFEXITED(status));
  if (result == "skip") GTEST_SKIP() << "the temporary folder is out of reach without root";
  EXPECT_EQ(result, "");
}

// A rotation that cannot open the file again leaves the writer without one, and it stays that way.
// The limit is 20, so 15 + 5 still fits and the next byte starts the rotation.
TEST(RotatingWriter, FailedReopenLeavesNoFileForGood) {
  TempDir dir;
  std::string folder = dir.join("logs");
  std::string p = folder + "/q.log";
  auto made = NewRotatingWriter(p, 20);
  ASSERT_TRUE(made.status);
  auto& w = *made.writer;
  ASSERT_TRUE(w.Write(std::string(15, 'a')));

  // The folder vanishes while the file is open: writes go on into the removed file...
  ASSERT_EQ(::unlink(p.c_str()), 0);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  // An unlinked file lives on while its descriptor is open, so this write still succeeds in full.
  auto n = w.Write(std::string(5, 'b'));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);

  // ...until the limit: the rotation cannot reopen, and that write fails.
  n = w.Write("c");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().isNotFound()) << n.error().message();

  // No retry: even with the folder back, nothing is written and no file appears.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  n = w.Write("d");
  ASSERT_FALSE(n);
  // The error differs from the first failure: not-found came from the attempt to reopen, EBADF
  // says that there is no descriptor to write to.
  EXPECT_EQ(n.error().code(), EBADF);
  EXPECT_FALSE(testsupport::exists(p));

  // Close has no file to close either, and reports this instead of succeeding.
  auto closed = w.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), EBADF);
}

// After a proper Close, both a second Close and a Write fail with "already closed", which sets
// this state apart from a writer that lost its file and answers EBADF.
TEST(RotatingWriter, CloseTwiceAndWriteAfterClose) {
  TempDir dir;
  std::string p = dir.join("q.log");
  auto made = NewRotatingWriter(p, 100);
  ASSERT_TRUE(made.status);
  ASSERT_TRUE(made.writer->Write("kept\n"));
  EXPECT_TRUE(made.writer->Close());

  auto again = made.writer->Close();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already closed"), std::string::npos)
      << again.error().message();
  auto n = made.writer->Write("lost\n");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("already closed"), std::string::npos);
  // The refused write must not have opened the file again.
  EXPECT_EQ(testsupport::readFile(p), "kept\n");
}

TEST(RotatingWriter, CreationFailures) {
  TempDir dir;
  // The folder cannot be made because a file stands in its place: no writer at all.
  testsupport::writeFile(dir.join("blocker"), "x");
  auto noFolder = NewRotatingWriter(dir.join("blocker/logs/q.log"), 100);
  EXPECT_FALSE(noFolder.status);
  // Callers must check the pointer as well as the status, since the two failures in this test
  // differ: here there is no writer, below there is one.
  EXPECT_EQ(noFolder.writer, nullptr);

  // The folder is there but the file cannot be opened: a writer without a file.
  ASSERT_TRUE(core::mkdirAll(dir.join("logs/q.log")));
  // A folder stands where the file should be, so opening it for writing fails although its parent
  // exists.
  auto noFile = NewRotatingWriter(dir.join("logs/q.log"), 100);
  ASSERT_FALSE(noFile.status);
  ASSERT_NE(noFile.writer, nullptr);
  // The writer can be called without a crash, but each such write is an error.
  auto n = noFile.writer->Write("x\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), EBADF);
}

// Eight threads write 1600 lines of 57 to 59 bytes, about 93 kB in all, so the 4096-byte file
// rotates more than twenty times. Old lines are lost on the way, hence the test checks the form of
// what is left and not its count.
TEST(RotatingWriter, ConcurrentWritesStayWholeAcrossRotations) {
  TempDir dir;
  std::string p = dir.join("q.log");
  const std::int64_t max = 4096;
  auto made = NewRotatingWriter(p, max);
  ASSERT_TRUE(made.status);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        (void)made.writer->Write("writer " + std::to_string(t) + " line " + std::to_string(i) +
                                 " " + std::string(40, 'p') + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::regex line(R"(writer \d line \d+ p{40})");
  for (const auto& f : {p, backup(p, 1), backup(p, 2), backup(p, 3)}) {
    std::string text = testsupport::readFile(f);
    // No single line comes near the limit, so no file may exceed it. Two threads that both passed
    // the size check before either wrote would show up here.
    EXPECT_LE(std::int64_t(text.size()), max) << f;
    ASSERT_FALSE(text.empty()) << f;
    EXPECT_EQ(text.back(), '\n');
    for (const auto& l : splitLines(text)) EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
}

// ---- store and store handler ----------------------------------------------------------------

std::vector<std::string> messages(const std::vector<Entry>& entries) {
  // Keeps the order of the entries, so a comparison also checks that List returns the oldest
  // first.
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Message);
  return out;
}

// Both ends are included: numbered(2, 3) gives "2" and "3".
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(Store, KeepsTheNewestEntries) {
  auto store = NewStore(1000);
  // One entry more than the capacity, so "1" must have been pushed out and "2" is the oldest left.
  for (int i = 1; i <= 1001; ++i) store->Add(Entry{{}, "INFO", std::to_string(i), std::nullopt});
  const struct {
    int n;
    int from;
  } cases[] = {{10, 992}, {1, 1001}, {1000, 2}, {0, 2}, {-5, 2}, {5000, 2}};
  // List(10) ends at 1001 and so starts at 1001 - 10 + 1 = 992. Zero, a negative number or one
  // above the capacity gives everything held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(messages(store->List(c.n)), numbered(c.from, 1001));
  }

  // A store that is not yet full must return just what was added, without blank entries for its
  // unused places.
  auto small = NewStore(5);
  for (int i = 1; i <= 3; ++i) small->Add(Entry{{}, "INFO", std::to_string(i), std::nullopt});
  EXPECT_EQ(messages(small->List(2)), numbered(2, 3));
  EXPECT_EQ(messages(small->List(10)), numbered(1, 3));

  // A capacity below 1 is raised to 1, so the store can always hold the newest entry.
  EXPECT_EQ(NewStore(0)->capacity(), 1);
  auto one = NewStore(-3);
  one->Add(Entry{{}, "INFO", "a", std::nullopt});
  one->Add(Entry{{}, "INFO", "b", std::nullopt});
  EXPECT_EQ(messages(one->List(0)), std::vector<std::string>{"b"});
}

TEST(Store, PlainTextForms) {
  // Plain text is the form kept in store entries. Unlike the text line it adds no quotes, as "a
  // b=c" shows, and a group is written in brackets with its members inside.
  const struct {
    const char* name;
    Value value;
    std::string want;
  } cases[] = {
      {"text", std::string("a b=c"), "a b=c"},
      {"negative", std::int64_t{-7}, "-7"},
      {"unsigned", std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"float", 0.1, "0.1"},
      {"whole float", 3.0, "3"},
      {"infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"bool", false, "false"},
      {"duration", Duration{2500000}, "2.5ms"},
      {"error", core::Error::notFound("no rows"), "no rows"},
      {"group", Group{{"a", 1}, {"b", Group{{"c", "x"}}}}, "[a=1 b=[c=x]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.value), c.want) << c.name;

  using namespace std::chrono;
  // A date, a time with an optional fraction, an offset without a colon and, if present, a zone
  // name. The test accepts any zone.
  const std::regex longForm(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)? [+-]\d{4}( \S+)?$)");
  auto whole = system_clock::time_point(seconds(1700000000));
  std::string w = plainText(whole);
  EXPECT_TRUE(std::regex_match(w, longForm)) << w;
  // A whole second is written without a decimal point.
  EXPECT_EQ(w.find('.'), std::string::npos) << w;
  std::string frac = plainText(whole + nanoseconds(123456780));
  EXPECT_TRUE(std::regex_match(frac, longForm)) << frac;
  // The seconds of 1700000000 are 20, and 123456780 ns becomes .12345678 because the trailing zero
  // is dropped.
  EXPECT_NE(frac.find(":20.12345678 "), std::string::npos) << frac;
}

// Members are initialised in the order of declaration, and logger uses the other two, so it must
// stay last.
struct StoreChain {
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  std::shared_ptr<Store> store = NewStore(100);
  Logger logger{NewHandler(NewTextHandler(out), store)};
};

TEST(StoreHandler, EntriesFromRecords) {
  StoreChain c;
  // The entry times cannot be known in advance, so they are checked against the clock read before
  // and after logging.
  auto before = std::chrono::system_clock::now();
  c.logger.info("music library ready");
  c.logger.warn("scan track", {{"error", core::Error::io("ffprobe: exit status 1")},
                               {"path", "/music/a b.flac"}});
  c.logger.debug("hidden");
  auto after = std::chrono::system_clock::now();

  auto entries = c.store->List(0);
  // The third call was DEBUG and must have left no entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, "INFO");
  EXPECT_EQ(entries[0].Message, "music library ready");
  // A record without attributes leaves the optional empty, which is not the same as an empty map.
  EXPECT_FALSE(entries[0].Attributes.has_value());
  EXPECT_GE(entries[0].Time, before);
  EXPECT_LE(entries[0].Time, after);

  EXPECT_EQ(entries[1].Level, "WARN");
  ASSERT_TRUE(entries[1].Attributes.has_value());
  std::map<std::string, std::string> want{{"error", "ffprobe: exit status 1"},
                                          {"path", "/music/a b.flac"}};
  EXPECT_EQ(*entries[1].Attributes, want);

  // The same records reach the text handler unchanged; DEBUG reaches neither.
  auto writes = c.out->all();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(normalised(writes[1]),
            "time=T level=WARN msg=\"scan track\" error=\"ffprobe: exit status 1\" "
            "path=\"/music/a b.flac\"\n");
}

// The store and the text line treat the same records differently, so each case is checked in both
// places.
TEST(StoreHandler, GroupsAndBoundAttributes) {
  StoreChain c;
  c.logger.WithGroup("a").WithGroup("b").info("m", {{"key", 1}});
  // The store prefixes bound attributes with the group opened later; the line does not.
  c.logger.With({{"x", 1}}).WithGroup("g").info("m", {{"y", 2}});
  // A record attribute replaces a bound one of the same name.
  c.logger.With({{"path", "bound"}, {"n", 1}}).info("m", {{"path", "record"}});

  auto entries = c.store->List(0);
  ASSERT_EQ(entries.size(), 3u);
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(entries[0].Attributes, (Map{{"a.b.key", "1"}}));
  EXPECT_EQ(entries[1].Attributes, (Map{{"g.x", "1"}, {"g.y", "2"}}));
  // The map holds one value per name and the record's wins, while the text line below keeps both
  // in the order they were given.
  EXPECT_EQ(entries[2].Attributes, (Map{{"n", "1"}, {"path", "record"}}));

  auto writes = c.out->all();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(normalised(writes[0]), "time=T level=INFO msg=m a.b.key=1\n");
  EXPECT_EQ(normalised(writes[1]), "time=T level=INFO msg=m x=1 g.y=2\n");
  EXPECT_EQ(normalised(writes[2]), "time=T level=INFO msg=m path=bound n=1 path=record\n");
}

// A failing output must not cost the store its entry, and the error must still reach the caller of
// Handle.
TEST(StoreHandler, ReturnsTheBaseResultAfterStoring) {
  auto store = NewStore(10);
  auto h = NewHandler(NewTextHandler(std::make_shared<FailingWriter>()), store);
  EXPECT_TRUE(h->Enabled(int(Level::Warn)));
  EXPECT_FALSE(h->Enabled(int(Level::Debug)));
  auto s = h->Handle(Record{std::chrono::system_clock::now(), 8, "m", {}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk on fire");
  EXPECT_EQ(store->List(0).size(), 1u);
}

// ---- the whole chain ------------------------------------------------------------------------

TEST(ProcessLogger, WritesToStdoutTheFileAndTheStore) {
  TempDir dir;
  std::string p = dir.join("data/logs/quaverdeck.log");
  std::string captured = dir.join("stdout");
  {
    // Declared before the process logger, so the logger is gone again before standard output is
    // restored.
    StdoutCapture capture(captured);
    auto pl = NewProcessLogger(p, 10485760);
    ASSERT_NE(pl.file, nullptr);
    pl.logger.info("music library ready", {{"path", "/music"}});
    pl.logger.debug("hidden");
    EXPECT_EQ(pl.store->List(0).size(), 1u);
    EXPECT_TRUE(pl.file->Close());
  }
  std::string line = testsupport::readFile(p);
  EXPECT_EQ(normalised(line), "time=T level=INFO msg=\"music library ready\" path=/music\n");
  // Both outputs must be equal down to the timestamp, which holds when the line is formatted once
  // and then sent to each.
  EXPECT_EQ(testsupport::readFile(captured), line);
}

// The two paths fail in different ways: one has a file where a folder is needed, the other names a
// folder instead of a file. The result must be the same for both.
TEST(ProcessLogger, FallsBackToStdoutAlone) {
  TempDir dir;
  testsupport::writeFile(dir.join("blocker"), "x");
  ASSERT_TRUE(core::mkdirAll(dir.join("logs/q.log")));
  for (const auto& path : {dir.join("blocker/logs/q.log"), dir.join("logs/q.log")}) {
    SCOPED_TRACE(path);
    std::string captured = dir.join("stdout");
    {
      // Opening the capture truncates the file, so the second round does not see the line of the
      // first.
      StdoutCapture capture(captured);
      auto pl = NewProcessLogger(path);
      // Null also in the second case, where NewRotatingWriter itself does return a writer.
      EXPECT_EQ(pl.file, nullptr);
      pl.logger.warn("still here");
      EXPECT_EQ(pl.store->List(0).size(), 1u);
    }
    // Only the record itself: the missing file is reported nowhere.
    EXPECT_EQ(normalised(testsupport::readFile(captured)),
              "time=T level=WARN msg=\"still here\"\n");
  }
}

TEST(ProcessLogger, ConcurrentLinesNeverMix) {
  TempDir dir;
  std::string p = dir.join("q.log");
  // The limit is 2 to the power of 40 bytes, far above what is written here, so no rotation can
  // remove lines and each one can be counted.
  auto made = NewRotatingWriter(p, std::int64_t{1} << 40);
  ASSERT_TRUE(made.status);
  auto store = NewStore(1000);
  Logger logger(NewHandler(NewTextHandler(made.writer), store));

  constexpr int kThreads = 8, kLines = 300;
  // Counts the threads still logging; the reading loop below runs until it reaches 0.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread derives its own logger, but all of them share one handler chain, writer and
      // store.
      Logger mine = logger.With({{"worker", t}});
      for (int i = 0; i < kLines; ++i) {
        mine.info("worker line", {{"seq", i}, {"pad", std::string(200, 'x')}});
      }
      running.fetch_sub(1);
    });
  }
  // A reader beside the writers, as a status page would be.
  std::size_t seen = 0;
  while (running.load() > 0) {
    seen = std::max(seen, store->List(50).size());
    std::this_thread::yield();
  }
  // Joining comes before the final checks, so that every line and entry is in place.
  for (auto& th : threads) th.join();
  EXPECT_LE(seen, 50u);
  // 8 * 300 = 2400 records went in, and the store keeps the last 1000 of them.
  EXPECT_EQ(store->List(0).size(), 1000u);

  auto lines = splitLines(testsupport::readFile(p));
  ASSERT_EQ(lines.size(), std::size_t(kThreads * kLines));
  const std::regex whole(
      R"(^time=\S+ level=INFO msg="worker line" worker=(\d) seq=(\d+) pad=x{200}$)");
  // The next sequence number expected from each worker. Lines of different workers may alternate
  // freely, but a lost, doubled or swapped line breaks that worker's count.
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    std::smatch m;
    // The pattern covers the whole line with exactly 200 padding characters, so a fragment of
    // another line inside it cannot match.
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    int worker = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[worker]++);  // each thread's lines in its own order
  }
}

}  // namespace
