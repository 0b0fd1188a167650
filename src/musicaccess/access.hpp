#pragma once
// The household's lock: one optional password, the sessions of the browsers that gave it, the
// named API keys of scripts and apps, and the limit on failed logins. No HTTP here; the web
// front door (musicweb's access handlers) asks this module and answers.
//
// What is stored where:
//   - the password lives in a file of its own beside the database (passwordFileFor: the
//     database path followed by "-password", mode 0600, replaced by rename): the scrypt hash
//     that logins are checked against, and the password itself sealed with AES-256-GCM under a
//     key that is kept in the database (the app interface's token login needs the password
//     back; neither the file nor the database alone gives it away);
//   - sessions and API keys live in the database as the SHA-256 of their token, never the
//     token itself: a copy of the database logs nobody in.
//
// Thread contract: every method may be called from any thread. mu_ guards the loaded password
// and the cache of recently checked tokens; hashMu_ lets one password hash run at a time (each
// takes 32 MiB). The database is used through its own lock; no database call is made while
// mu_ is held except in the rare changes (password set or removed), which hold mu_ so that no
// check sees the new password with the old sessions.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "musicaccess/crypto.hpp"
#include "musicaccess/rate_limit.hpp"
#include "musicdb/database.hpp"

namespace musicaccess {

// How the lock is built; tests pass a clock of their own and a cheap hash.
struct Options {
  std::function<std::int64_t()> clock;  // seconds since 1970; the system clock when empty
  ScryptCost cost;
};

// A named API key as listed (the key itself is shown once, at creation, and never again).
struct ApiKey {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Created = 0;
  std::int64_t LastUsed = 0;  // 0 when never used
};

struct NewKey {
  ApiKey key;
  std::string secret;  // "qdk_" and 64 hex digits
};

inline constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;
inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxKeyNameChars = 100;
inline constexpr std::size_t kMaxKeys = 1000;
// The session cookie's name and the token's length in hex digits (256 bits).
inline constexpr std::string_view kSessionCookie = "qd_session";
inline constexpr std::size_t kTokenHexDigits = 64;

// passwordFileFor returns the path of the password file that belongs to a database.
std::string passwordFileFor(std::string_view databasePath);
// passwordProblem returns the German message that says why a new password is refused (too
// short: fewer than 8 characters; too long: more than 1024 bytes), or nothing when it is fine.
std::optional<std::string> passwordProblem(std::string_view password);
// keyNameProblem does the same for an API key's name (1 to 100 characters, no control
// characters) after trimming blanks off its ends; the trimmed name is written to clean.
std::optional<std::string> keyNameProblem(std::string_view name, std::string& clean);

class Access {
 public:
  // Open creates the lock's tables when missing and the sealing key, then reads the password
  // file when there is one. Errors: the database's, or Invalid for a password file that cannot
  // be read (named in the message; its content never is).
  static core::Result<std::unique_ptr<Access>> Open(musicdb::Database& db, std::string file,
                                                    Options opts = {});
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  std::int64_t now() const;
  const std::string& file() const { return file_; }
  LoginLimiter& limiter() { return limiter_; }

  // passwordSet reports whether a password is set. A password file changed by another process
  // (the -set-password command while the server runs) is read again on the next call.
  bool passwordSet();
  // setPassword checks the password (passwordProblem: Invalid with that message), writes the
  // file and ends every session. Errors: Invalid, Io, the database's.
  core::Status setPassword(std::string_view password);
  // removePassword deletes the file, every session and every API key: the server is open
  // again, and nothing made for the locked server stays valid for a later password.
  core::Status removePassword();
  // checkPassword runs the slow hash whatever the input, so a wrong password takes as long as
  // the right one. False when no password is set.
  bool checkPassword(std::string_view password);
  // appPassword returns the password itself for the app interface's token login (nothing when
  // none is set or the seal does not open).
  std::optional<std::string> appPassword();

  // startSession makes a new session and returns its token (64 hex digits).
  core::Result<std::string> startSession();
  // sessionValid reports whether the token names a session used within the last 30 days, and
  // counts this as a use. Anything that is not 64 hex digits is refused before any lookup.
  bool sessionValid(std::string_view token);
  // endSession ends the token's session (nothing happens for an unknown one).
  core::Status endSession(std::string_view token);

  // createKey makes a named key (keyNameProblem: Invalid with its message; more than kMaxKeys:
  // Invalid). keys lists them by creation; revokeKey deletes one (false when there is none of
  // that id); keyValid checks a key as sent and counts a use.
  core::Result<NewKey> createKey(std::string_view name);
  core::Result<std::vector<ApiKey>> keys();
  core::Result<bool> revokeKey(std::int64_t id);
  bool keyValid(std::string_view key);

 private:
  struct Stored {
    ScryptCost cost;
    std::string salt;
    std::string hash;
    Sealed sealed;
  };
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtimeNs = 0;
    off_t size = 0;
    bool operator==(const Stamp&) const = default;
  };

  Access(musicdb::Database& db, std::string file, Options opts, std::string sealKey);
  // refreshLocked reads the file again when its stamp changed (mu_ held).
  void refreshLocked();
  core::Status loadLocked();
  // tokenSeen checks a token's hash against the cache and the database under table's rules.
  bool tokenValid(std::string_view kind, const std::string& hash);

  musicdb::Database& db_;
  std::string file_;
  Options opts_;
  std::string sealKey_;
  LoginLimiter limiter_;

  std::mutex mu_;
  Stamp stamp_;
  std::optional<Stored> stored_;
  // Token hashes checked lately ("s" sessions, "k" keys, then the hash) and when their use was
  // last written to the database: a token in use is written at most once a minute.
  std::unordered_map<std::string, std::int64_t> seen_;
  // Counts the times seen_ was emptied or had a token taken out (a logout, a revocation, a new
  // password): a check that read the database before such a change does not put its token back.
  std::uint64_t generation_ = 0;

  std::mutex hashMu_;
};

}  // namespace musicaccess
