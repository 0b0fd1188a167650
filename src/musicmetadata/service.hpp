#pragma once
// The online metadata service: release-group search at the MusicBrainz web service with a
// seven-day database cache and a one-request-per-second limit, and applying a chosen result to
// an album's tracks together with its front cover from the Cover Art Archive.
//
// Thread contract: every method may be called from any thread at once. Cache reads and writes
// and everything of Apply/downloadCover run without the service's lock. Requests to MusicBrainz
// take a turn: one at a time, each starting at least one second after the client returned from
// the previous one (with its status and headers, or with an error). The turn is held across the
// wait and the request up to the arrival of the reply's head; the body is read after it is
// handed on. `lastCall` is read and written only while holding the turn. A search waiting for
// its turn or for the rest of the second gives up as soon as its stop token fires. At most
// kMaxWaitingSearches wait for the turn at once (`waiting`, under the same lock).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "musicdb/database.hpp"
#include "musicmetadata/http_client.hpp"
#include "musicmetadata/query.hpp"
#include "musicmetadata/replies.hpp"

namespace musicmetadata {

inline constexpr std::string_view kDefaultMusicBrainzURL = "https://musicbrainz.org";
inline constexpr std::string_view kDefaultCoverArtURL = "https://coverartarchive.org";

// Limits of what is read from the outside services.
inline constexpr std::size_t kMaxSearchReply = 4 * 1024 * 1024;   // release-group reply
inline constexpr std::size_t kMaxCoverListing = 2 * 1024 * 1024;  // cover listing
inline constexpr std::size_t kMaxCoverImage = 15 * 1024 * 1024;   // refused when reached
inline constexpr std::int64_t kCacheSeconds = 7 * 24 * 60 * 60;
// Searches that may wait for their turn at once; one more is refused (Busy) without waiting.
inline constexpr int kMaxWaitingSearches = 4;

// The wall clock used for the cache stamps; tests pass their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Service {
 public:
  // New derives the cover folder "musicbrainz-covers" beside the database file (not created
  // here). Empty base addresses mean the public services; a trailing "/" is dropped. A null
  // clock means the system clock.
  static std::unique_ptr<Service> New(musicdb::Database& db, std::string_view databasePath,
                                      std::string musicBrainzURL = {}, std::string coverArtURL = {},
                                      Clock clock = {});

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Search looks an album up: trims both texts, answers from the cache when a readable entry is
  // younger than seven days, otherwise asks MusicBrainz (rate-limited) and caches the list.
  // Errors: Invalid "album title is required"; Canceled; Busy "too many searches waiting" when
  // kMaxWaitingSearches already wait for their turn; the transport error `Get "...": ...`;
  // "MusicBrainz HTTP <status line text>"; the decoder's "invalid JSON: ..." text.
  core::Result<std::vector<Result>> Search(std::stop_token stop, std::string_view album,
                                           std::string_view artist);

  // Apply writes result's title, artist (when not empty, else keeps artist) and year (when the
  // date gives one) to every track stored under album/artist, and its front cover when one
  // could be downloaded (a failed download only leaves the covers as they were).
  // Errors: Invalid "invalid MusicBrainz result" (no ID or no Title); the database's error.
  core::Status Apply(std::stop_token stop, std::string_view album, std::string_view artist,
                     const Result& result);

  // downloadCover stores the release group's front cover as <coverDir>/<id>.jpg and returns
  // its absolute path, or "" when the archive has no usable front cover. The file at that path
  // is only ever replaced by a rename of a complete download.
  // Errors: Invalid for an identifier that is not letters, digits and hyphens (nothing is
  // requested); transport errors; "Cover Art Archive HTTP <status>"; the decoder's error;
  // "cover download HTTP <status>"; "cover response is not an image"; folder, file and rename
  // errors; "cover is too large".
  core::Result<std::string> downloadCover(std::stop_token stop, std::string_view id);

  const std::string& coverDir() const { return coverDir_; }

 private:
  Service(musicdb::Database& db, std::string coverDir, std::string musicBrainzURL,
          std::string coverArtURL, Clock clock);

  class Turn;
  // takeTurn waits until no other request to MusicBrainz runs, then for the rest of the second
  // after lastCall_. Canceled when stop fires first (lastCall_ unchanged).
  core::Result<std::unique_ptr<Turn>> takeTurn(const std::stop_token& stop);

  std::optional<std::vector<Result>> cached(const std::string& key);
  void store(const std::string& key, const std::vector<Result>& results);
  std::int64_t nowSeconds() const;

  musicdb::Database& db_;
  std::string coverDir_;
  std::string musicBrainzURL_;
  std::string coverArtURL_;
  Clock clock_;
  HttpClient client_;

  // The turn for MusicBrainz requests (the lock "mu"): busy_ is true while a search holds it.
  std::mutex mu_;
  std::condition_variable_any turnFree_;
  bool busy_ = false;
  int waiting_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastCall_;
};

}  // namespace musicmetadata
