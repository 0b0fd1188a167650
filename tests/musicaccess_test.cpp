/*
 * Checks password hashing and sealing, the rules for passwords, key names and addresses, the login
 * limiter, and the sessions and API keys that depend on a password. The first three tests call
 * free functions or a lone limiter; the rest use a fixture that opens a library database in a
 * temporary folder and an Access on top of it, with its password file. Time comes from a shared
 * counter that tests push forward, so expiry needs no waiting. Opening another Access on the same
 * database and file plays a restart or a second process.
 */
#include "musicaccess/access.hpp"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "musicaccess/crypto.hpp"
#include "musicaccess/rate_limit.hpp"
#include "musicdb/database.hpp"
#include "support/support.hpp"

namespace {

using musicaccess::Access;

TEST(AccessCrypto, ScryptHexAndSeal) {
  // The first 32 bytes of the published scrypt test vector ("password", "NaCl", N=1024, r=8,
  // p=16).
  auto got = musicaccess::scrypt("password", "NaCl", {1024, 8, 16});
  ASSERT_TRUE(got);
  EXPECT_EQ(musicaccess::hexEncode(*got),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162");
  // The explicit length 3 is needed because the first byte is NUL; built from the bare literal,
  // the string would end before it and be empty.
  EXPECT_EQ(musicaccess::hexDecode("00ff7f"), std::string("\x00\xff\x7f", 3));
  EXPECT_FALSE(musicaccess::hexDecode("abc"));
  EXPECT_FALSE(musicaccess::hexDecode("zz"));

  auto key = musicaccess::randomBytes(32);
  ASSERT_TRUE(key);
  auto sealed = musicaccess::seal(*key, "geheim und lang");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->text.find("geheim"), std::string::npos);
  EXPECT_EQ(musicaccess::unseal(*key, *sealed), "geheim und lang");
  auto forged = *sealed;
  // Flipping one bit keeps the length the same, so only a check over the content can notice.
  // Unsealing has to fail here rather than return slightly wrong text.
  forged.text[0] = static_cast<char>(forged.text[0] ^ 1);
  EXPECT_FALSE(musicaccess::unseal(*key, forged));
  EXPECT_FALSE(musicaccess::unseal(std::string(32, 'x'), *sealed));
}

TEST(AccessRules, PasswordsNamesAndAddresses) {
  // The minimum is eight characters, not bytes: in UTF-8 the seven umlauts take 14 bytes and are
  // still too short, while the eight letters of the last row pass.
  static const struct {
    const char* password;
    bool ok;
  } passwords[] = {
      {"", false}, {"1234567", false}, {"12345678", true}, {"äöüäöüä", false}, {"äöüäöüäß", true},
  };
  for (const auto& c : passwords) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(!musicaccess::passwordProblem(c.password).has_value(), c.ok);
  }
  EXPECT_TRUE(musicaccess::passwordProblem(std::string(1025, 'a')));
  EXPECT_FALSE(musicaccess::passwordProblem(std::string(1024, 'a')));

  std::string clean;
  EXPECT_FALSE(musicaccess::keyNameProblem("  Handy  ", clean));
  EXPECT_EQ(clean, "Handy");
  EXPECT_TRUE(musicaccess::keyNameProblem("   ", clean));
  // The literal is split because a hex escape takes in all hex digits that follow it; written
  // together, the b would become part of the escape and give the single character 0x1b.
  EXPECT_TRUE(musicaccess::keyNameProblem("a\x01" "b", clean));
  EXPECT_TRUE(musicaccess::keyNameProblem(std::string(101, 'k'), clean));
  EXPECT_TRUE(musicaccess::keyNameProblem("\xff\xfe", clean));

  // The whole 127 block counts as loopback, and so does an IPv4 loopback address mapped into IPv6.
  // Text that is no address counts as remote, so a client that cannot be placed is not taken for a
  // local one.
  static const struct {
    const char* remote;
    bool loopback;
  } clients[] = {
      {"127.0.0.1:5000", true},    {"127.8.9.1:1", true},       {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:9", true}, {"192.168.1.20:4000", false}, {"[fe80::1]:80", false},
      {"", false},                 {"garbage", false},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(musicaccess::isLoopbackClient(c.remote), c.loopback);
  }
  // An empty host means every interface, so it lies beyond loopback just like the two wildcard
  // addresses. Of the names, localhost counts as local and the other one does not.
  static const struct {
    const char* listen;
    bool beyond;
  } listens[] = {
      {"127.0.0.1:8080", false}, {"localhost:8080", false}, {"[::1]:8080", false},
      {":8080", true},           {"0.0.0.0:8080", true},    {"[::]:8080", true},
      {"192.168.1.2:80", true},  {"musik.fritz.box:80", true},
  };
  for (const auto& c : listens) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(musicaccess::listensBeyondLoopback(c.listen), c.beyond);
  }
}

TEST(AccessRateLimit, FiveFailuresAMinutePerAddress) {
  musicaccess::LoginLimiter l;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(l.waitSeconds("10.0.0.1", 1000 + i), 0);
    l.failed("10.0.0.1", 1000 + i);
  }
  // The fifth failure within the minute closes the door until the first is a minute old.
  EXPECT_EQ(l.waitSeconds("10.0.0.1", 1005), 55);
  EXPECT_EQ(l.waitSeconds("10.0.0.2", 1005), 0);
  // The wait counts down to 1000 + 60: at 1005 it is 55, at 1059 one second, and at 1060 the first
  // failure no longer counts.
  EXPECT_EQ(l.waitSeconds("10.0.0.1", 1059), 1);
  EXPECT_EQ(l.waitSeconds("10.0.0.1", 1060), 0);
  l.failed("10.0.0.1", 1061);
  // By 1061 the failures of 1000 and 1001 are a minute old. Left are 1002, 1003, 1004 and the new
  // one, four in all, so the address may try again at once.
  EXPECT_EQ(l.waitSeconds("10.0.0.1", 1061), 0);
  l.succeeded("10.0.0.1");
  EXPECT_EQ(l.size(), 0u);

  // The table stays bounded however many addresses fail.
  for (std::size_t i = 0; i < musicaccess::LoginLimiter::kMaxAddresses + 50; ++i) {
    l.failed("a" + std::to_string(i), 5000);
  }
  EXPECT_LE(l.size(), musicaccess::LoginLimiter::kMaxAddresses);
}

// Gives each test a fresh library database and an Access whose time the test controls. Members are
// destroyed in reverse order: access goes before the database it was opened on, and the temporary
// folder goes after both.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = musicdb::Open(dir.join("data/library.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    access = open();
    ASSERT_TRUE(access);
  }
  std::unique_ptr<Access> open() {
    musicaccess::Options o;
    // The lambda holds its own share of the counter, so the counter lives as long as any copy of
    // the lambda. Tests move time by adding to the same counter.
    o.clock = [t = clock] { return t->load(); };
    // A low scrypt cost, about 1 MiB of memory per hash (128 * 1024 * 8 bytes), keeps the tests
    // that set and check passwords quick.
    o.cost = {1024, 8, 1};
    auto a = Access::Open(*db_, file(), o);
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }
  std::string file() const { return musicaccess::passwordFileFor(dir.join("data/library.db")); }

  testsupport::TempDir dir;
  std::shared_ptr<std::atomic<std::int64_t>> clock =
      std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  std::unique_ptr<musicdb::Database> db_;
  std::unique_ptr<Access> access;
};

TEST_F(AccessTest, PasswordFileIsPrivateAndHoldsNoPlainPassword) {
  EXPECT_FALSE(access->passwordSet());
  EXPECT_FALSE(access->checkPassword(""));
  EXPECT_FALSE(access->setPassword("kurz"));
  EXPECT_FALSE(testsupport::exists(file()));

  ASSERT_TRUE(access->setPassword("Küchenradio 2024"));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::readFile(file()).find("Küchenradio"), std::string::npos);
  EXPECT_FALSE(testsupport::exists(file() + ".tmp"));

  EXPECT_TRUE(access->checkPassword("Küchenradio 2024"));
  EXPECT_FALSE(access->checkPassword("küchenradio 2024"));
  EXPECT_FALSE(access->checkPassword(std::string(1 << 20, 'K')));
  // appPassword returns the plain text, which a one-way hash cannot give back, so a recoverable
  // form must be kept besides the hash.
  EXPECT_EQ(access->appPassword(), "Küchenradio 2024");

  // A restart reads the same file.
  access = open();
  EXPECT_TRUE(access->passwordSet());
  EXPECT_TRUE(access->checkPassword("Küchenradio 2024"));
  EXPECT_EQ(access->appPassword(), "Küchenradio 2024");

  ASSERT_TRUE(access->removePassword());
  EXPECT_FALSE(access->passwordSet());
  EXPECT_FALSE(testsupport::exists(file()));
}

TEST_F(AccessTest, DamagedPasswordFileKeepsTheDoorLocked) {
  ASSERT_TRUE(access->setPassword("richtig richtig"));
  testsupport::writeFile(file(), "quaverdeck-password 1\nscrypt 99999999999 8 1 zz 00\n");
  // Damage must not look like "no password": the lock stays on, and the check below refuses even
  // the password that was right a moment ago.
  EXPECT_TRUE(access->passwordSet());
  EXPECT_FALSE(access->checkPassword("richtig richtig"));
  auto reopened = Access::Open(*db_, file());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message().find("richtig"), std::string::npos);
}

TEST_F(AccessTest, SessionsLastThirtyDaysFromLastUseAndSurviveARestart) {
  ASSERT_TRUE(access->setPassword("richtig richtig"));
  auto a = access->startSession();
  auto b = access->startSession();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  // Only a is checked here. A check counts as use and extends the session, so touching b later on
  // would spoil its expiry further down.
  EXPECT_TRUE(access->sessionValid(*a));

  // Used after 29 days: good for another 30 from then.
  *clock += 29 * 86400;
  EXPECT_TRUE(access->sessionValid(*a));
  access = open();  // a restart logs nobody out
  *clock += 29 * 86400;
  EXPECT_TRUE(access->sessionValid(*a));
  // b was not used for 58 days.
  EXPECT_FALSE(access->sessionValid(*b));
  *clock += 30 * 86400;
  // a was last used on day 58 and this is day 88: exactly 30 days after its last use a session is
  // already over.
  EXPECT_FALSE(access->sessionValid(*a));

  auto c = access->startSession();
  ASSERT_TRUE(c);
  ASSERT_TRUE(access->endSession(*c));
  EXPECT_FALSE(access->sessionValid(*c));
}

TEST_F(AccessTest, PasswordChangeEndsEverySessionAlsoFromAnotherProcess) {
  ASSERT_TRUE(access->setPassword("richtig richtig"));
  auto s = access->startSession();
  ASSERT_TRUE(s);
  EXPECT_TRUE(access->sessionValid(*s));
  ASSERT_TRUE(access->setPassword("ganz neu und anders"));
  EXPECT_FALSE(access->sessionValid(*s));

  // The -set-password command runs beside the server: the server's lock follows the file.
  auto t = access->startSession();
  ASSERT_TRUE(t);
  EXPECT_TRUE(access->sessionValid(*t));
  // other is a separate object on the same database and password file, as a second process would
  // have. The first Access must notice the change at its next check, without being reopened.
  auto other = open();
  ASSERT_TRUE(other->setPassword("vom anderen prozess"));
  EXPECT_FALSE(access->sessionValid(*t));
  EXPECT_TRUE(access->checkPassword("vom anderen prozess"));
}

TEST_F(AccessTest, ForgedTokensAndKeysAreRefused) {
  ASSERT_TRUE(access->setPassword("richtig richtig"));
  auto s = access->startSession();
  auto k = access->createKey("Skript");
  ASSERT_TRUE(s && k);
  std::string upper = *s;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The list tries lengths just off 64, the right length with wrong content, very long input, and
  // real secrets with something removed or added. Each entry must fail both as a session and as a
  // key.
  const std::string forged[] = {
      "", "0", std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'a'),
      std::string(64, 'g'), std::string(1 << 16, 'a'), upper, s->substr(0, 63) + "\n",
      "qdk_" + std::string(64, '0'), k->secret.substr(4), k->secret + "0",
      std::string("qdk_") + std::string(1 << 16, 'f'), k->secret.substr(0, 67) + "\0",
  };
  for (const auto& f : forged) {
    SCOPED_TRACE(f.substr(0, 80));
    EXPECT_FALSE(access->sessionValid(f));
    EXPECT_FALSE(access->keyValid(f));
  }
  // A session token is no key and a key no session.
  EXPECT_FALSE(access->keyValid(*s));
  EXPECT_FALSE(access->sessionValid(k->secret));
  EXPECT_TRUE(access->sessionValid(*s));
  EXPECT_TRUE(access->keyValid(k->secret));
}

TEST_F(AccessTest, ApiKeysAreNamedListedRevokedAndStoredHashed) {
  ASSERT_TRUE(access->setPassword("richtig richtig"));
  auto phone = access->createKey("Handy");
  auto script = access->createKey(" Backup-Skript ");
  ASSERT_TRUE(phone && script);
  EXPECT_TRUE(phone->secret.starts_with("qdk_"));
  EXPECT_EQ(phone->secret.size(), 68u);
  EXPECT_FALSE(access->createKey(""));

  *clock += 100;
  EXPECT_TRUE(access->keyValid(phone->secret));
  auto list = access->keys();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Handy");
  // This key was checked after the clock moved by 100, so its last use is the current time; the
  // key that was not checked stays at 0.
  EXPECT_EQ((*list)[0].LastUsed, *clock);
  EXPECT_EQ((*list)[1].Name, "Backup-Skript");
  EXPECT_EQ((*list)[1].LastUsed, 0);

  // Neither a key nor a session token is in the database as sent.
  int plain = 0;
  ASSERT_TRUE(db_->query({}, "SELECT key_hash FROM api_keys UNION ALL SELECT token_hash FROM access_sessions", {},
                         [&](const musicdb::Row& r) {
                           plain += r.text(0) == phone->secret || r.text(0) == script->secret;
                           return core::ok();
                         }));
  EXPECT_EQ(plain, 0);

  auto gone = access->revokeKey(phone->key.ID);
  ASSERT_TRUE(gone);
  // The outer result tells whether the call worked, the inner flag whether a key was removed. That
  // is why the second revocation of the same key below gives false.
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(access->keyValid(phone->secret));
  EXPECT_TRUE(access->keyValid(script->secret));
  EXPECT_FALSE(*access->revokeKey(phone->key.ID));

  // Removing the password takes every key and session with it.
  auto s = access->startSession();
  ASSERT_TRUE(s);
  ASSERT_TRUE(access->removePassword());
  // Setting the very same password again must not bring the old keys and sessions back.
  ASSERT_TRUE(access->setPassword("richtig richtig"));
  EXPECT_FALSE(access->keyValid(script->secret));
  EXPECT_FALSE(access->sessionValid(*s));
  EXPECT_TRUE(access->keys()->empty());
}

TEST_F(AccessTest, ConcurrentChecksWhileSessionsEndAndThePasswordChanges) {
  ASSERT_TRUE(access->setPassword("richtig richtig"));
  auto key = access->createKey("k");
  ASSERT_TRUE(key);
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) tokens.push_back(*access->startSession());
  std::atomic<bool> done{false};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 4; ++i) {
    checkers.emplace_back([&, i] {
      while (!done) {
        (void)access->sessionValid(tokens[i]);
        (void)access->keyValid(key->secret);
        *clock += 61;  // every check writes its use back
      }
    });
  }
  ASSERT_TRUE(access->endSession(tokens[0]));
  // The checkers go on using this very session and writing that use back. Such a write must not
  // restore a session that was ended in between.
  EXPECT_FALSE(access->sessionValid(tokens[0]));
  ASSERT_TRUE(access->revokeKey(key->key.ID));
  EXPECT_FALSE(access->keyValid(key->secret));
  ASSERT_TRUE(access->setPassword("ganz neu und anders"));
  for (const auto& t : tokens) EXPECT_FALSE(access->sessionValid(t));
  done = true;
  for (auto& t : checkers) t.join();
  // Asked again after the threads are joined, when no late write can still be on its way.
  for (const auto& t : tokens) EXPECT_FALSE(access->sessionValid(t));
  EXPECT_FALSE(access->keyValid(key->secret));
}

}  // namespace
