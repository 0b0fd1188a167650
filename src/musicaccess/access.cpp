/*
 * Answers whether a password, a session token or an API key is valid, with the password in a file
 * and the tokens' hashes in the database. Open must come first: it makes the tables and the
 * sealing key and loads the file. Password and token checks call refreshLocked, so a changed file
 * takes effect at the next check. Tokens made by startSession and createKey come back through
 * sessionValid and keyValid, which test their form and hand the hash to tokenValid. That asks the
 * cache seen_ before the database, and generation_ keeps a check that overlaps a deletion from
 * caching a stale answer.
 */
#include "musicaccess/access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/fs.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace musicaccess {
namespace {

// Open runs this on each start, so the statements must leave existing tables alone. createKey
// leaves last_used out of its insert and relies on the default 0 to mean a key not yet used.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS access_settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS access_sessions(
  token_hash TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  last_used INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS api_keys(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_used INTEGER NOT NULL DEFAULT 0
);
)sql";

// setPassword writes this line and loadLocked compares it exactly, so changing it makes existing
// password files count as damaged.
constexpr std::string_view kFileHeader = "quaverdeck-password 1";
constexpr std::string_view kKeyPrefix = "qdk_";
// A token's use is written back at most this often.
constexpr std::int64_t kTouchSeconds = 60;
// The cache of checked tokens is emptied when it grows past this.
constexpr std::size_t kMaxSeen = 4096;
// A password file naming a cost beyond this is refused rather than run.
constexpr std::uint64_t kMaxN = std::uint64_t{1} << 20;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "ä" is C3 A4, and only C3
// counts. It does not check that the text is valid UTF-8; keyNameProblem does that separately.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The whole text must be one decimal number: "", "12x", "-1" and values beyond 64 bits give
// nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs of blanks make no empty words: "a  b" gives "a" and "b". The views point into line's text,
// which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto sp = line.find(' ');
    if (sp != 0) out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// Takes lower case only, the form hexEncode writes. Tokens are hashed as text, so the same digits
// in upper case would hash differently. An empty text passes, so callers check the length as well.
bool allHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// writePrivateFile replaces path with text: written to a new 0600 file beside it, flushed, then
// renamed over it, so a reader sees the old file or the new one, never a part.
core::Status writePrivateFile(const std::string& path, std::string_view text) {
  // The name is fixed, so a file left by an interrupted write would make O_EXCL fail; it is
  // removed first. Lying in the same directory keeps the rename within one file system.
  const std::string tmp = path + ".tmp";
  (void)::unlink(tmp.c_str());
  core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
  if (!fd) return core::fail(core::Error::fromErrno("write password file", errno));
  // The mode is set outright: a umask never widens it, but say so in the code.
  core::Status wrote = ::fchmod(fd.get(), 0600) == 0 ? core::writeAll(fd.get(), text)
                                                     : core::fail(core::Error::fromErrno("chmod", errno));
  // Flushed before the rename, or a crash could leave the final name on a file whose content never
  // reached the disk.
  if (wrote && ::fsync(fd.get()) != 0) wrote = core::fail(core::Error::fromErrno("fsync", errno));
  if (!wrote) {
    (void)::unlink(tmp.c_str());
    return core::fail(wrote.error().wrap("write password file: "));
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved at once, because the unlink below may overwrite errno.
    int err = errno;
    (void)::unlink(tmp.c_str());
    return core::fail(core::Error::fromErrno("write password file", err));
  }
  return core::ok();
}

}  // namespace

std::string passwordFileFor(std::string_view databasePath) {
  return std::string(databasePath) + "-password";
}

std::optional<std::string> passwordProblem(std::string_view password) {
  // The upper limit counts bytes and the lower one characters: eight umlauts are 16 bytes but
  // still just 8 characters, which is enough.
  if (password.size() > kMaxPasswordBytes) {
    return "Das Passwort ist zu lang (höchstens 1024 Zeichen).";
  }
  if (codePoints(password) < kMinPasswordChars) {
    return "Das Passwort muss mindestens 8 Zeichen lang sein.";
  }
  return std::nullopt;
}

std::optional<std::string> keyNameProblem(std::string_view name, std::string& clean) {
  std::string_view trimmed = core::trimSpace(name);
  const std::string message = "Bitte einen Namen mit 1 bis 100 Zeichen angeben.";
  // A UTF-8 character takes at most 4 bytes, so more than 400 bytes cannot be 100 characters or
  // fewer; the size test settles that before the text is walked.
  if (trimmed.empty() || trimmed.size() > 4 * kMaxKeyNameChars ||
      codePoints(trimmed) > kMaxKeyNameChars || !core::validUtf8(trimmed)) {
    return message;
  }
  for (std::size_t i = 0; i < trimmed.size();) {
    core::Rune r = core::decodeRune(trimmed, i);
    if (!core::isPrintable(r.cp) && !core::isSpace(r.cp)) return message;
    // Blanks pass the test above, but a tab or line break inside the name is still refused here as
    // a control character.
    if (r.cp < 0x20 || r.cp == 0x7f) return message;
    i += r.size;
  }
  // Written only on success; after a refusal the caller's string is as it was.
  clean = std::string(trimmed);
  return std::nullopt;
}

core::Result<std::unique_ptr<Access>> Access::Open(musicdb::Database& db, std::string file,
                                                   Options opts) {
  initCrypto();
  if (auto st = db.execScript({}, kSchema); !st) {
    return core::fail(st.error().wrap("access tables: "));
  }
  // The key that seals the password for the app interface; made once and kept.
  std::string key;
  auto got = db.queryRow({}, "SELECT value FROM access_settings WHERE name='seal_key'", {},
                         [&](const musicdb::Row& r) {
                           key = r.text(0);
                           return core::ok();
                         });
  // A missing key, or one that is not 32 bytes of hex, is replaced by a fresh one. A database
  // error other than "not found" is returned instead, so a passing failure does not overwrite a
  // good key: with a new key, appPassword could no longer open the stored seal, though
  // checkPassword would still work from the hash.
  std::optional<std::string> raw = got ? hexDecode(key) : std::nullopt;
  if (!raw || raw->size() != 32) {
    if (!got && !got.error().isNotFound()) return core::fail(got.error());
    auto fresh = randomBytes(32);
    if (!fresh) return core::fail(fresh.error());
    if (auto st = db.exec({}, "INSERT OR REPLACE INTO access_settings(name,value) VALUES('seal_key',?)",
                          {musicdb::val(hexEncode(*fresh))});
        !st) {
      return core::fail(st.error());
    }
    raw = std::move(*fresh);
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Access> a(new Access(db, std::move(file), std::move(opts), std::move(*raw)));
  std::lock_guard lock(a->mu_);
  // A damaged file makes Open fail, whereas refreshLocked, on a running server, carries on with an
  // entry that no password matches.
  if (auto st = a->loadLocked(); !st) return core::fail(st.error());
  return a;
}

Access::Access(musicdb::Database& db, std::string file, Options opts, std::string sealKey)
    : db_(db), file_(std::move(file)), opts_(std::move(opts)), sealKey_(std::move(sealKey)) {}

std::int64_t Access::now() const { return opts_.clock ? opts_.clock() : core::unixNow(); }

// Needs mu_ held. The old state is dropped before the file is read, and stored_ is filled only
// once the whole file has passed. A missing file is a success and means that no password is set.
core::Status Access::loadLocked() {
  stored_.reset();
  seen_.clear();
  // Goes with emptying seen_: a tokenValid that noted the old number will not put its token back.
  ++generation_;
  struct stat st{};
  if (::lstat(file_.c_str(), &st) != 0) {
    stamp_ = Stamp{};
    if (errno == ENOENT) return core::ok();
    return core::fail(core::Error::fromErrno("read password file " + file_, errno));
  }
  // The stamp is taken before the content is read. If the file is replaced in between, the stamp
  // is the old file's, so the next refreshLocked sees a difference and loads again. The time is in
  // nanoseconds: 5 s and 7 ns become 5000000007.
  stamp_ = Stamp{true, st.st_dev, st.st_ino,
                 std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
  auto text = core::readFile(file_);
  if (!text) return core::fail(text.error().wrap("read password file " + file_ + ": "));
  const auto bad = [this] {
    return core::fail(core::Error::invalid("password file " + file_ + " is damaged"));
  };
  // The lines and words are views into text, which therefore has to live until the fields are
  // decoded. A final line break adds no empty line, and lines after the third are ignored.
  std::string_view rest = *text;
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 3 || lines[0] != kFileHeader) return bad();
  auto h = words(lines[1]);
  auto s = words(lines[2]);
  // The second line holds "scrypt", N, r, p, salt and hash; the third "sealed", nonce, text and
  // tag. An empty field disappears in words() and so fails the count.
  if (h.size() != 6 || h[0] != "scrypt" || s.size() != 4 || s[0] != "sealed") return bad();
  Stored out;
  auto n = number(h[1]);
  auto r = number(h[2]);
  auto p = number(h[3]);
  auto salt = hexDecode(h[4]);
  auto hash = hexDecode(h[5]);
  auto nonce = hexDecode(s[1]);
  auto sealed = hexDecode(s[2]);
  auto tag = hexDecode(s[3]);
  // N must be a power of two, which n & (n - 1) shows: 16384 & 16383 is 0, but 12 & 11 is 8. The
  // upper bounds limit the time and memory a file can demand. The nonce and tag sizes are left to
  // unseal.
  if (!n || !r || !p || !salt || !hash || !nonce || !sealed || !tag || *n < 2 || *n > kMaxN ||
      (*n & (*n - 1)) != 0 || *r < 1 || *r > 32 || *p < 1 || *p > 16 || hash->size() != 32) {
    return bad();
  }
  out.cost = ScryptCost{*n, *r, *p};
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  out.sealed = Sealed{std::move(*nonce), std::move(*sealed), std::move(*tag)};
  stored_ = std::move(out);
  return core::ok();
}

// Costs one lstat when nothing changed. writePrivateFile renames a new file into place, so a new
// password shows up in the stamp's inode, time or size.
void Access::refreshLocked() {
  struct stat st{};
  Stamp now;
  if (::lstat(file_.c_str(), &st) == 0) {
    now = Stamp{true, st.st_dev, st.st_ino,
                std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
  }
  if (now == stamp_) return;
  // A file that cannot be read keeps the door locked: a damaged password file must not open the
  // server. Its stamp is taken so the next call does not read it again.
  if (auto loaded = loadLocked(); !loaded) {
    stamp_ = now;
    // Being present, the entry makes passwordSet true. checkPassword still runs the hash at the
    // configured cost, but its result will not match 32 bytes of 0xff, and unseal refuses the
    // empty seal by its sizes.
    stored_ = Stored{opts_.cost, {}, std::string(32, '\xff'), {}};
  }
}

bool Access::passwordSet() {
  std::lock_guard lock(mu_);
  refreshLocked();
  return stored_.has_value();
}

// Hashing and sealing happen before mu_ is taken, so other checks are not held up by the slow
// hash. The file is written first; if that fails, the old password and its sessions stay as they
// were.
core::Status Access::setPassword(std::string_view password) {
  if (auto problem = passwordProblem(password)) {
    return core::fail(core::Error::invalid(*problem));
  }
  auto salt = randomBytes(16);
  if (!salt) return core::fail(salt.error());
  core::Result<std::string> hash;
  {
    std::lock_guard hashing(hashMu_);
    hash = scrypt(password, *salt, opts_.cost);
  }
  if (!hash) return core::fail(hash.error());
  auto sealed = seal(sealKey_, password);
  if (!sealed) return core::fail(sealed.error());
  std::string text(kFileHeader);
  // The order of the fields must match loadLocked. With N=32768, r=8 and p=1 the line reads
  // "scrypt 32768 8 1", then 32 hex digits of salt and 64 of hash.
  text += "\nscrypt " + std::to_string(opts_.cost.N) + ' ' + std::to_string(opts_.cost.r) + ' ' +
          std::to_string(opts_.cost.p) + ' ' + hexEncode(*salt) + ' ' + hexEncode(*hash);
  text += "\nsealed " + hexEncode(sealed->nonce) + ' ' + hexEncode(sealed->text) + ' ' +
          hexEncode(sealed->tag) + '\n';

  std::lock_guard lock(mu_);
  if (auto st = writePrivateFile(file_, text); !st) return st;
  // The result is kept until the sessions are deleted, so they end even when the reload fails.
  auto loaded = loadLocked();
  if (auto st = db_.exec({}, "DELETE FROM access_sessions"); !st) return core::fail(st.error());
  return loaded;
}

core::Status Access::removePassword() {
  std::lock_guard lock(mu_);
  // A file already gone counts as removed, so a repeated call still clears the sessions and keys.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return core::fail(core::Error::fromErrno("remove password file", errno));
  }
  auto loaded = loadLocked();
  if (auto st = db_.exec({}, "DELETE FROM access_sessions"); !st) return core::fail(st.error());
  if (auto st = db_.exec({}, "DELETE FROM api_keys"); !st) return core::fail(st.error());
  return loaded;
}

bool Access::checkPassword(std::string_view password) {
  std::optional<Stored> stored;
  {
    std::lock_guard lock(mu_);
    refreshLocked();
    // Copied so that the slow hash below runs without mu_ and is not affected by a password change
    // meanwhile.
    stored = stored_;
  }
  if (!stored) return false;
  // An absurdly long guess is cut to the longest password that can be set: the hash runs all
  // the same, and costs no more than for any other.
  password = password.substr(0, kMaxPasswordBytes + 1);
  core::Result<std::string> got;
  {
    std::lock_guard hashing(hashMu_);
    got = scrypt(password, stored->salt, stored->cost);
  }
  return got && sameBytes(*got, stored->hash);
}

std::optional<std::string> Access::appPassword() {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (!stored_) return std::nullopt;
  return unseal(sealKey_, stored_->sealed);
}

// Does not ask for a password; the caller must have checked it. The returned token is the only
// copy, since the table gets its hash.
core::Result<std::string> Access::startSession() {
  auto raw = randomBytes(32);
  if (!raw) return core::fail(raw.error());
  std::string token = hexEncode(*raw);
  const std::int64_t t = now();
  // Sessions that ran out are cleared as new ones are made.
  if (auto st = db_.exec({}, "DELETE FROM access_sessions WHERE last_used<=?",
                         {musicdb::val(t - kSessionSeconds)});
      !st) {
    return core::fail(st.error());
  }
  if (auto st = db_.exec({}, "INSERT INTO access_sessions(token_hash,created_at,last_used) VALUES(?,?,?)",
                         {musicdb::val(sha256Hex(token)), musicdb::val(t), musicdb::val(t)});
      !st) {
    return core::fail(st.error());
  }
  return token;
}

// Kind "s" means a session, which expires after kSessionSeconds without use; otherwise the hash is
// looked up among the API keys, which do not expire. With no password set, neither is valid.
bool Access::tokenValid(std::string_view kind, const std::string& hash) {
  const bool session = kind == "s";
  const std::string seenKey = std::string(kind) + hash;
  const std::int64_t t = now();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    refreshLocked();
    if (!stored_) return false;
    generation = generation_;
    auto it = seen_.find(seenKey);
    if (it != seen_.end()) {
      const bool live = !session || it->second + kSessionSeconds > t;
      if (!live) seen_.erase(it);
      // An entry written at 1000 answers alone until 1059; at 1060 the database is asked again. A
      // hit leaves the time unchanged, so a busy token still gets its use written back. live is
      // tested first because a dead entry was erased just above and must not be read.
      if (live && t - it->second < kTouchSeconds) return true;
      if (!live) return false;
    }
  }
  // Not seen lately: the database decides, and the use is written back.
  std::int64_t lastUsed = -1;
  auto got = db_.queryRow({},
                          session ? "SELECT last_used FROM access_sessions WHERE token_hash=?"
                                  : "SELECT last_used FROM api_keys WHERE key_hash=?",
                          {musicdb::val(hash)}, [&](const musicdb::Row& r) {
                            lastUsed = r.int64(0);
                            return core::ok();
                          });
  // A missing row and a failing database both refuse the token.
  if (!got) return false;
  if (session && lastUsed + kSessionSeconds <= t) {
    (void)db_.exec({}, "DELETE FROM access_sessions WHERE token_hash=?", {musicdb::val(hash)});
    return false;
  }
  auto touched = db_.exec({},
                          session ? "UPDATE access_sessions SET last_used=? WHERE token_hash=?"
                                  : "UPDATE api_keys SET last_used=? WHERE key_hash=?",
                          {musicdb::val(t), musicdb::val(hash)});
  // A row deleted between the read and the write (a logout, a revocation) does not count.
  if (!touched || touched->changes == 0) return false;
  std::lock_guard lock(mu_);
  // mu_ was free during the database work. If this check noted generation 5 and endSession made it
  // 6, caching the token now could revive a session that has ended.
  if (generation != generation_) return true;  // valid now; the next check asks again
  // Tokens dropped here are still valid and merely cost another lookup, so generation_ need not
  // change.
  if (seen_.size() >= kMaxSeen) seen_.clear();
  seen_[seenKey] = t;
  return true;
}

bool Access::sessionValid(std::string_view token) {
  if (token.size() != kTokenHexDigits || !allHex(token)) return false;
  return tokenValid("s", sha256Hex(token));
}

core::Status Access::endSession(std::string_view token) {
  // A malformed token cannot name a session, so there is nothing to end and that is a success.
  if (token.size() != kTokenHexDigits || !allHex(token)) return core::ok();
  const std::string hash = sha256Hex(token);
  auto st = db_.exec({}, "DELETE FROM access_sessions WHERE token_hash=?", {musicdb::val(hash)});
  // The row first, then the cache: a check running meanwhile either finds no row or is kept
  // from caching what it found.
  std::lock_guard lock(mu_);
  seen_.erase("s" + hash);
  ++generation_;
  // Reported only after the cache was cleared, so even after a failed delete the next check goes
  // to the database.
  if (!st) return core::fail(st.error());
  return core::ok();
}

core::Result<NewKey> Access::createKey(std::string_view name) {
  std::string clean;
  if (auto problem = keyNameProblem(name, clean)) {
    return core::fail(core::Error::invalid(*problem));
  }
  std::int64_t count = 0;
  if (auto st = db_.queryRow({}, "SELECT count(*) FROM api_keys", {},
                             [&](const musicdb::Row& r) {
                               count = r.int64(0);
                               return core::ok();
                             });
      !st) {
    return core::fail(st.error());
  }
  if (count >= std::int64_t(kMaxKeys)) {
    return core::fail(core::Error::invalid("Es gibt bereits 1000 API-Schlüssel."));
  }
  auto raw = randomBytes(32);
  if (!raw) return core::fail(raw.error());
  NewKey k;
  // The hash stored below covers the prefix too, because keyValid hashes the key as sent.
  k.secret = std::string(kKeyPrefix) + hexEncode(*raw);
  k.key.Name = clean;
  k.key.Created = now();
  auto st = db_.exec({}, "INSERT INTO api_keys(name,key_hash,created_at) VALUES(?,?,?)",
                     {musicdb::val(k.key.Name), musicdb::val(sha256Hex(k.secret)),
                      musicdb::val(k.key.Created)});
  if (!st) return core::fail(st.error());
  k.key.ID = st->lastInsertId;
  return k;
}

core::Result<std::vector<ApiKey>> Access::keys() {
  std::vector<ApiKey> out;
  auto st = db_.query({}, "SELECT id,name,created_at,last_used FROM api_keys ORDER BY id", {},
                      [&](const musicdb::Row& r) {
                        // The column numbers follow the SELECT and the field order of ApiKey;
                        // change them together.
                        out.push_back(ApiKey{r.int64(0), r.text(1), r.int64(2), r.int64(3)});
                        return core::ok();
                      });
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<bool> Access::revokeKey(std::int64_t id) {
  auto st = db_.exec({}, "DELETE FROM api_keys WHERE id=?", {musicdb::val(id)});
  if (!st) return core::fail(st.error());
  // The cache holds hashes, not ids: empty it (revocations are rare).
  std::lock_guard lock(mu_);
  // Done after the row is deleted, for the same reason as in endSession.
  seen_.clear();
  ++generation_;
  return st->changes > 0;
}

bool Access::keyValid(std::string_view key) {
  // The length, 4 + 64 = 68, is tested first, which also keeps the substr in range.
  if (key.size() != kKeyPrefix.size() + kTokenHexDigits || !key.starts_with(kKeyPrefix) ||
      !allHex(key.substr(kKeyPrefix.size()))) {
    return false;
  }
  return tokenValid("k", sha256Hex(key));
}

}  // namespace musicaccess
