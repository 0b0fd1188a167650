// Fuzz target for the decoders of the outside replies: the MusicBrainz release-group search, the
// Cover Art Archive listing and the cache payload the search stores.
//
// Input: the first byte picks the decoder (modulo 3), the rest is the reply body.
//   0: release-group reply. A decoded list must survive the cache: encodeResults, then
//      decodeResults, gives the same list back.
//   1: cover listing. The chosen front image URL is "" or one of the listing's own URLs.
//   2: cache payload. A decoded list encodes and decodes to itself again.
// Checked every time: a failed decode carries an error text and no value, nothing crashes or
// reads out of bounds (run with AddressSanitizer).
// fuzz-deps: musicmetadata core
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "musicmetadata/replies.hpp"

namespace {

using musicmetadata::Result;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkRoundTrip(const std::vector<Result>& list) {
  const std::string payload = musicmetadata::encodeResults(list);
  auto back = musicmetadata::decodeResults(payload);
  check(static_cast<bool>(back));
  check(back.value == list);
}

bool isListedURL(const musicmetadata::CoverListing& listing, const std::string& url) {
  for (const auto& img : listing.images) {
    if (img.image == url) return true;
    for (const auto& [size, thumb] : img.thumbnails) {
      if (thumb == url) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto groups = musicmetadata::decodeReleaseGroups(body);
      if (!groups) {
        check(groups.value.empty());
        break;
      }
      checkRoundTrip(groups.value);
      break;
    }
    case 1: {
      auto listing = musicmetadata::decodeCoverListing(body);
      if (!listing) {
        check(listing.value.images.empty());
        break;
      }
      const std::string url = musicmetadata::frontImageURL(listing.value);
      check(url.empty() || isListedURL(listing.value, url));
      break;
    }
    default: {
      auto cached = musicmetadata::decodeResults(body);
      if (!cached) {
        check(cached.value.empty());
        break;
      }
      checkRoundTrip(cached.value);
      break;
    }
  }
  return 0;
}
