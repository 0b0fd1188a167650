#include "musicmetadata/service.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "musicmetadata/temp_file.hpp"

namespace musicmetadata {

namespace {

constexpr std::string_view kCacheSelect =
    "SELECT payload,fetched_at FROM music_metadata_cache WHERE cache_key=?";
constexpr std::string_view kCacheStore =
    "INSERT INTO music_metadata_cache(cache_key,payload,fetched_at) VALUES(?,?,?) "
    "ON CONFLICT(cache_key) DO UPDATE SET payload=excluded.payload,fetched_at=excluded.fetched_at";
constexpr std::string_view kApplyUpdate =
    "UPDATE tracks SET album=?,album_artist=?,year=CASE WHEN ? > 0 THEN ? ELSE year END,"
    "cover=CASE WHEN ? <> '' THEN ? ELSE cover END WHERE album=? AND album_artist=?";

std::string baseURL(std::string url, std::string_view fallback) {
  if (url.empty()) url = std::string(fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// cleanPath resolves "." and ".." elements and repeated slashes of an absolute path.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

core::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return core::fail(core::Error::fromErrno("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return cleanPath(std::string(buf.data()) + "/" + path);
}

}  // namespace

// A turn at MusicBrainz. finish() stamps lastCall and hands the turn on; it runs when the
// reply's head arrives, or when the client returns without one, whichever comes first.
class Service::Turn {
 public:
  explicit Turn(Service& s) : s_(&s) {}
  ~Turn() { finish(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  void finish() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu_);
      s_->lastCall_ = std::chrono::steady_clock::now();
      s_->busy_ = false;
    }
    s_->turnFree_.notify_all();
    s_ = nullptr;
  }

 private:
  Service* s_;
};

std::unique_ptr<Service> Service::New(musicdb::Database& db, std::string_view databasePath,
                                      std::string musicBrainzURL, std::string coverArtURL,
                                      Clock clock) {
  std::string dir = core::dirName(databasePath);
  std::string coverDir;
  if (dir.empty()) {
    coverDir = "musicbrainz-covers";
  } else if (dir == "/") {
    coverDir = "/musicbrainz-covers";
  } else {
    coverDir = dir + "/musicbrainz-covers";
  }
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<Service>(new Service(
      db, std::move(coverDir), baseURL(std::move(musicBrainzURL), kDefaultMusicBrainzURL),
      baseURL(std::move(coverArtURL), kDefaultCoverArtURL), std::move(clock)));
}

Service::Service(musicdb::Database& db, std::string coverDir, std::string musicBrainzURL,
                 std::string coverArtURL, Clock clock)
    : db_(db),
      coverDir_(std::move(coverDir)),
      musicBrainzURL_(std::move(musicBrainzURL)),
      coverArtURL_(std::move(coverArtURL)),
      clock_(std::move(clock)) {}

std::int64_t Service::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

core::Result<std::unique_ptr<Service::Turn>> Service::takeTurn(const std::stop_token& stop) {
  std::unique_lock lk(mu_);
  if (busy_ && waiting_ >= kMaxWaitingSearches) {
    return core::fail(core::Error(core::ErrorKind::Busy, "too many searches waiting"));
  }
  ++waiting_;
  const bool free = turnFree_.wait(lk, stop, [&] { return !busy_; });
  --waiting_;
  if (!free) return core::fail(core::Error::canceled());
  busy_ = true;
  if (lastCall_) {
    // The turn is ours while we wait (busy_), so later searches queue behind this one.
    const auto due = *lastCall_ + std::chrono::seconds(1);
    turnFree_.wait_until(lk, stop, due, [&] { return std::chrono::steady_clock::now() >= due; });
    if (stop.stop_requested()) {
      busy_ = false;
      lk.unlock();
      turnFree_.notify_all();
      return core::fail(core::Error::canceled());
    }
  }
  return std::make_unique<Turn>(*this);
}

std::optional<std::vector<Result>> Service::cached(const std::string& key) {
  std::string payload;
  std::int64_t fetchedAt = 0;
  auto s = db_.queryRow(std::stop_token{}, kCacheSelect, {musicdb::val(key)},
                        [&](const musicdb::Row& row) {
                          payload = row.text(0);
                          fetchedAt = row.int64(1);
                          return core::ok();
                        });
  if (!s) return std::nullopt;
  // A stamp in the future (a clock set back) counts as fresh rather than as an error.
  if (nowSeconds() - fetchedAt >= kCacheSeconds) return std::nullopt;
  auto decoded = decodeResults(payload);
  if (!decoded) return std::nullopt;
  return std::move(decoded.value);
}

void Service::store(const std::string& key, const std::vector<Result>& results) {
  const std::string payload = encodeResults(results);
  // The answer cost a rate-limited request: keep it even when the asker has gone away, and
  // let a failing store cost nothing but the next request.
  (void)db_.exec(std::stop_token{}, kCacheStore,
                 {musicdb::val(key), musicdb::val(payload), musicdb::val(nowSeconds())});
}

core::Result<std::vector<Result>> Service::Search(std::stop_token stop, std::string_view album,
                                                  std::string_view artist) {
  const std::string a(core::trimSpace(album));
  const std::string ar(core::trimSpace(artist));
  if (a.empty()) return core::fail(core::Error::invalid("album title is required"));

  const std::string key = cacheKey(a, ar);
  if (stop.stop_requested()) return core::fail(core::Error::canceled());
  if (auto hit = cached(key)) return std::move(*hit);

  const std::string url = musicBrainzURL_ + "/ws/2/release-group/?fmt=json&limit=10&query=" +
                          queryEscape(searchQuery(a, ar));
  auto turn = takeTurn(stop);
  if (!turn) return core::fail(turn.error());
  auto reply = client_.fetch(
      stop, url, "", kMaxSearchReply, [&](const ResponseHead& head) -> core::Result<Flow> {
        (*turn)->finish();
        if (head.status != 200) {
          return core::fail(core::Error::other("MusicBrainz HTTP " + head.statusText));
        }
        return Flow::Continue;
      });
  (*turn)->finish();
  if (!reply) return core::fail(reply.error());

  auto decoded = decodeReleaseGroups(reply->body);
  if (!decoded) return core::fail(core::Error::invalid(decoded.error));
  store(key, decoded.value);
  return std::move(decoded.value);
}

core::Status Service::Apply(std::stop_token stop, std::string_view album, std::string_view artist,
                            const Result& result) {
  if (result.ID.empty() || result.Title.empty()) {
    return core::fail(core::Error::invalid("invalid MusicBrainz result"));
  }
  const std::int64_t year = parseYear(result.Date);
  // The cover is a bonus: without one (none archived, or the download failed) the tracks keep
  // theirs and the title, artist and year are still applied.
  std::string cover;
  if (auto c = downloadCover(stop, result.ID)) cover = std::move(*c);
  const std::string_view newArtist = result.Artist.empty() ? artist : result.Artist;
  auto r = db_.exec(
      stop, kApplyUpdate,
      {musicdb::val(result.Title), musicdb::val(newArtist), musicdb::val(year), musicdb::val(year),
       musicdb::val(cover), musicdb::val(cover), musicdb::val(album), musicdb::val(artist)});
  if (!r) return core::fail(r.error());
  return core::ok();
}

core::Result<std::string> Service::downloadCover(std::stop_token stop, std::string_view id) {
  if (!validReleaseGroupId(id)) {
    return core::fail(core::Error::invalid("invalid release group id"));
  }

  // The listing: 404 means the archive has nothing for this release group.
  const std::string listingURL = coverArtURL_ + "/release-group/" + std::string(id);
  bool missing = false;
  auto listing = client_.fetch(
      stop, listingURL, "application/json", kMaxCoverListing,
      [&](const ResponseHead& head) -> core::Result<Flow> {
        if (head.status == 404) {
          missing = true;
          return Flow::Stop;
        }
        if (head.status != 200) {
          return core::fail(core::Error::other("Cover Art Archive HTTP " + head.statusText));
        }
        return Flow::Continue;
      });
  if (!listing) return core::fail(listing.error());
  if (missing) return std::string();
  auto decoded = decodeCoverListing(listing->body);
  if (!decoded) return core::fail(core::Error::invalid(decoded.error));
  const std::string imageURL = frontImageURL(decoded.value);
  if (imageURL.empty()) return std::string();

  // The image goes into a temporary file that only a complete, accepted download leaves; the
  // folder and the file are made only once the reply's head has been accepted.
  std::optional<TempFile> tmp;
  std::uint64_t written = 0;
  bool tooLarge = false;
  GetHandlers h;
  h.onHead = [&](const ResponseHead& head) -> core::Status {
    if (head.status != 200) {
      return core::fail(core::Error::other("cover download HTTP " + head.statusText));
    }
    if (!head.contentType.starts_with("image/")) {
      return core::fail(core::Error::invalid("cover response is not an image"));
    }
    if (auto s = core::mkdirAll(coverDir_, 0755); !s) return s;
    auto t = TempFile::Create(coverDir_, ".cover-");
    if (!t) return core::fail(t.error());
    tmp.emplace(std::move(*t));
    return core::ok();
  };
  h.onBody = [&](std::string_view piece) -> core::Result<Flow> {
    if (piece.size() >= kMaxCoverImage - written) {
      tooLarge = true;
      return Flow::Stop;
    }
    if (auto s = core::writeAll(tmp->fd(), piece); !s) return core::fail(s.error());
    written += piece.size();
    return Flow::Continue;
  };
  // The image's address comes from the listing, so its hops may reach public addresses only
  // (or the archive's own origin, which the listing came from).
  if (auto s = client_.get(stop, imageURL, "", h,
                           Reach{.publicOnly = true, .trustedBase = coverArtURL_});
      !s) {
    return core::fail(s.error());
  }
  if (!tmp) return core::fail(core::Error::other("cover download: no reply"));
  if (auto s = tmp->close(); !s) return core::fail(s.error());
  if (tooLarge) return core::fail(core::Error::invalid("cover is too large"));

  // rename(2) replaces an older cover of the same release group in one step, so readers see
  // either the old file or the new one, never none and never a part.
  const std::string target = coverDir_ + "/" + std::string(id) + ".jpg";
  if (auto s = tmp->renameTo(target); !s) return core::fail(s.error());
  return absolutePath(target);
}

}  // namespace musicmetadata
