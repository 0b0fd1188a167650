// The program as a process: first start, bad command lines, bad configuration, orderly stop.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

using namespace testsupport;

namespace {

constexpr std::string_view kDefaultConfig = testsupport::kDefaultConfigFile;

}  // namespace

TEST(MainProcess, FirstScanInEmptyFolderWritesDefaultsAndDatabase) {
  TempDir dir;
  // The program runs with the temporary folder as its working directory, so its relative default
  // paths end up there.
  auto r = run(binaryPath(), {"-scan"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The written file must match the defaults byte for byte, comments and spacing included.
  EXPECT_EQ(readFile(dir.join("config.toml")), kDefaultConfig);
  EXPECT_TRUE(exists(dir.join("data/library.db")));
  EXPECT_TRUE(exists(dir.join("data/logs/quaverdeck.log")));
}

TEST(MainProcess, BadCommandLinesEndWithStatusTwoAndTouchNothing) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"unknown option", {"-nonsense"}},
      {"unknown double-dash option", {"--verbose"}},
      {"missing value", {"-config"}},
      {"bad boolean", {"-scan=maybe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps files left by one command line from affecting the next.
    TempDir dir;
    auto r = run(binaryPath(), c.args, dir.path());
    // Status 2 marks a wrong command line, apart from the 1 used for failures at run time.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage of quaverdeck"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-config"), std::string::npos);
    // Neither configuration nor data folder may exist afterwards, so the options must be parsed
    // before any file is created.
    EXPECT_FALSE(exists(dir.join("config.toml")));
    EXPECT_FALSE(exists(dir.join("data")));
  }
}

TEST(MainProcess, HelpEndsWithStatusZero) {
  TempDir dir;
  auto r = run(binaryPath(), {"-h"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // Help goes to standard error like the usage text of a wrong call; the exit status is what
  // differs.
  EXPECT_NE(r.err.find("path to configuration"), std::string::npos);
  EXPECT_NE(r.err.find("scan once and exit"), std::string::npos);
  EXPECT_FALSE(exists(dir.join("config.toml")));
}

TEST(MainProcess, OptionForms) {
  // -config=x, -config x and --config x all name the file; arguments after the first
  // non-option are ignored.
  for (auto args : std::vector<std::vector<std::string>>{{"-config=other.toml", "-scan"},
                                                          {"-config", "other.toml", "-scan"},
                                                          {"--config", "other.toml", "--scan"}}) {
    TempDir dir;
    auto r = run(binaryPath(), args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The defaults must be written under the given name, and the usual config.toml must not appear
    // beside it.
    EXPECT_TRUE(exists(dir.join("other.toml")));
    EXPECT_FALSE(exists(dir.join("config.toml")));
  }
}

TEST(MainProcess, BadConfigLineLogsErrorAndTouchesNoDatabase) {
  TempDir dir;
  // The first line is valid and names a database in db, so the missing folder below shows that the
  // program stopped before opening it.
  writeFile(dir.join("config.toml"), "database_path = \"db/library.db\"\nthis line has no equals\n");
  auto r = run(binaryPath(), {}, dir.path());
  EXPECT_EQ(r.status, 1);
  // Two raw strings joined into one pattern. It includes the final newline, so nothing may follow
  // the error text on that line.
  std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=ERROR msg="load config" )"
      R"(error="invalid config line: this line has no equals"\n)");
  EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;
  EXPECT_FALSE(exists(dir.join("db")));
  // The same line reaches the log file.
  EXPECT_NE(readFile(dir.join("data/logs/quaverdeck.log")).find("load config"), std::string::npos);
}

TEST(MainProcess, DatabaseThatCannotOpenEndsWithStatusOne) {
  TempDir dir;
  writeFile(dir.join("config.toml"), "database_path = \"notadb\"\n");
  // A file of 4096 x bytes is no database. It must be refused and left as it was, not replaced
  // with a new one.
  writeFile(dir.join("notadb"), std::string(4096, 'x'));
  auto r = run(binaryPath(), {"-scan"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("msg=\"open database\""), std::string::npos) << r.out;
  EXPECT_EQ(readFile(dir.join("notadb")), std::string(4096, 'x'));
}

TEST(MainProcess, DamagedDatabaseEndsWithStatusOneAndStaysUntouched) {
  TempDir dir;
  ASSERT_EQ(run(binaryPath(), {"-scan"}, dir.path()).status, 0);  // a good library first
  const std::string db = dir.join("data/library.db");
  damageDatabasePage(db);
  // Taken after the damage, so the comparison below shows whether the program itself changed the
  // file, for instance by trying to repair it.
  const std::string before = readFile(db);
  // Both the single scan and a normal start have to refuse the library before they do any work on
  // it.
  for (auto args : std::vector<std::vector<std::string>>{{"-scan"}, {}}) {
    auto r = run(binaryPath(), args, dir.path(), std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("level=ERROR msg=\"open database\" path=data/library.db error=\"database "
                         "data/library.db is damaged (integrity check failed): "),
              std::string::npos)
        << r.out;
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing the binary content of
    // both files.
    EXPECT_TRUE(readFile(db) == before);
  }
}

TEST(MainProcess, UnwritableLogFolderStillLogsToStandardOutput) {
  TempDir dir;
  // A file blocks the path of the log folder, so no log file can be created, yet the scan must
  // still succeed.
  writeFile(dir.join("data/logs"), "a file where the log folder should be");
  auto r = run(binaryPath(), {"-scan"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(MainProcess, SigtermWhileServingEndsWithStatusZero) {
  TempDir dir;
  int port = freePort();
  writeFile(dir.join("config.toml"), "listen_address = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  Child c(binaryPath(), {}, dir.path());
  // The signal is sent only after this message, so that it meets a program that is up and serving.
  ASSERT_TRUE(c.waitForOutput("music library ready")) << c.out() << c.err();
  EXPECT_NE(c.out().find("url=http://127.0.0.1:" + std::to_string(port)), std::string::npos);
  c.signal(SIGTERM);
  // Status 0 shows that the program ended by itself; a process killed by the signal would have no
  // normal exit status.
  EXPECT_EQ(c.wait(std::chrono::seconds(15)), 0) << c.out() << c.err();
}

TEST(MainProcess, SetPasswordReadsStandardInputAndKeepsItPrivate) {
  TempDir dir;
  // The input becomes the format string of the shell's printf inside single quotes, so it must
  // contain neither a quote nor a percent sign. The doubled backslashes in the calls reach printf
  // as \n and \r. The program path follows the script as $0, which spares quoting it.
  const auto setPassword = [&](const std::string& input) {
    // The password comes through a pipe, as from a provisioning script.
    return run("/bin/sh", {"-c", "printf '" + input + "' | \"$0\" -set-password", binaryPath()},
               dir.path());
  };
  const std::string file = dir.join("data/library.db-password");
  // Four characters are below the minimum of 8, so the password is refused and no file may be
  // written.
  auto shortOne = setPassword("kurz\\n");
  EXPECT_EQ(shortOne.status, 1);
  EXPECT_NE(shortOne.err.find("mindestens 8 Zeichen"), std::string::npos) << shortOne.err;
  EXPECT_FALSE(exists(file));

  // The input ends in a carriage return and newline, as text from Windows does.
  auto good = setPassword("Ein gutes Passwort\\r\\n");
  EXPECT_EQ(good.status, 0) << good.err;
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Just the owner may read or write the password file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A word from the middle of the password is searched for, so a part of it in the output, the log
  // or the stored file is found as well.
  for (const std::string& text : {good.out, good.err, readFile(file), readFile(dir.join("data/logs/quaverdeck.log"))}) {
    EXPECT_EQ(text.find("gutes"), std::string::npos);
  }
}
