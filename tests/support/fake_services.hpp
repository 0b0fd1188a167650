#pragma once
// A stand-in for the outside web services of the metadata tests (the MusicBrainz web service and
// the Cover Art Archive): a small HTTP/1.1 server on loopback that answers each request through
// a handler chosen by path prefix and records what it received and when.
//
// Every connection is served on a thread of its own and closed after one reply. Unmatched paths
// get 404. The reply builders below produce bodies in the shapes the real services use.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using FakeClock = std::chrono::steady_clock;

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: "/ws/2/release-group/?fmt=json&..."
  std::string path;    // target before '?'
  std::string query;   // target after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  FakeClock::time_point receivedAt;                 // when the request head was read
  std::optional<FakeClock::time_point> headSentAt;  // when the reply head went out

  // header gives the first value of a header (names compare without case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // param gives a query parameter, decoded ('+' is a space, %XX a byte), or "" when absent.
  std::string param(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string reason;  // "" means the usual phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};      // before the head is sent
  std::chrono::milliseconds bodyDelay{0};  // between the head and the body

  static FakeReply json(std::string body, int status = 200);
  static FakeReply bytes(std::string body, std::string contentType);
  static FakeReply redirect(std::string location, int status = 302);
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeServer {
 public:
  FakeServer();  // listens on 127.0.0.1 at a free port
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // url gives "http://127.0.0.1:<port>".
  std::string url() const;
  // handle answers requests whose path starts with prefix; the longest matching prefix wins,
  // and a handler set again for the same prefix replaces the old one.
  void handle(const std::string& prefix, FakeHandler handler);

  std::vector<FakeRequest> requests() const;
  // count gives the number of recorded requests whose path starts with prefix.
  std::size_t count(std::string_view prefix) const;
  void clearRequests();

 private:
  void acceptLoop();
  void serve(int fd);
  // sleepFor waits, ending early when the server shuts down; false when it does.
  bool sleepFor(std::chrono::milliseconds d);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::string, FakeHandler> handlers_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptThread_;
};

// --- replies in the shapes of the real services -------------------------------------------

struct FakeReleaseGroup {
  std::string id;
  std::string title;
  std::string artist;  // "" leaves "artist-credit" empty
  std::string date;    // "" omits "first-release-date" as the service does for unknown dates
  std::string primaryType;
  int score = 100;
};

// The release-group search reply: {"created":..., "count":..., "offset":0,
// "release-groups":[{"id","type-id","score","primary-type-id","count","title",
// "first-release-date","primary-type","artist-credit":[{"name","artist":{...}}],...}]}.
std::string releaseGroupsReply(const std::vector<FakeReleaseGroup>& groups);

struct FakeCoverImage {
  bool front = false;
  std::string image;
  std::map<std::string, std::string> thumbnails;  // "250", "500", "1200", "small", "large"
};

// The cover listing: {"images":[{"approved","back","comment","edit","front","id","image",
// "thumbnails":{...},"types":[...]}],"release":"..."}.
std::string coverListingReply(const std::vector<FakeCoverImage>& images);

}  // namespace testsupport
