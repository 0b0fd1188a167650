/*
 * Turns a file, or a picture made from one, into a reply with a status, headers and a body.
 * serveFile opens and checks the path, settles the content type and passes the descriptor to
 * serveContent, which evaluates the conditions before the ranges and describes the body as pieces
 * of text and file slices. serveMade evaluates the same conditions first and falls back to
 * serveFile when it has no picture to send. Replies without file content clear the body, pieces
 * and file together, so nothing set earlier is sent.
 */
#include "musicweb/content.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include "musicweb/conditional.hpp"
#include "musicweb/range.hpp"
#include "musicweb/respond.hpp"

namespace musicweb {
namespace {

// The boundary only has to be absent from the file; a random one makes that a safe bet.
std::string randomBoundary() {
  // One engine per thread needs no lock. Two 64-bit values give a boundary of 32 hex digits.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// The caller has already set headers that describe a body, so they are taken back here;
// Last-Modified stays for the client's stored copy.
void notModified(Reply& rep) {
  rep.status = 304;
  rep.removeHeader("Content-Type");
  rep.removeHeader("Content-Length");
  rep.removeHeader("Content-Encoding");
  rep.body.clear();
  rep.pieces.clear();
  rep.file.reset();
}

void preconditionFailed(Reply& rep) {
  rep.status = 412;
  rep.removeHeader("Content-Type");
  rep.body.clear();
  rep.pieces.clear();
  rep.file.reset();
}

// A static-file failure must not be cached like the image it stands for.
void fileError(Reply& rep, int status, std::string_view message) {
  for (auto name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    rep.removeHeader(name);
  }
  writeError(rep, status, message);
}

void fileErrorFromErrno(Reply& rep, int err) {
  // ENOTDIR means that a folder in the path is really a file, which to the client is the same as
  // missing.
  if (err == ENOENT || err == ENOTDIR) return fileError(rep, 404, "404 page not found");
  if (err == EACCES || err == EPERM) return fileError(rep, 403, "403 Forbidden");
  fileError(rep, 500, "500 Internal Server Error");
}

bool isBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape are left out because they occur in text.
  // Bytes from 0x80 up pass as well, so UTF-8 text isn't taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

void serveContent(const Request& req, Reply& rep, std::shared_ptr<core::UniqueFd> file,
                  std::uint64_t size, std::int64_t modTime) {
  // Set before the conditions are checked, so that 304 and 412 replies carry it too.
  if (hasModTime(modTime)) rep.setHeader("Last-Modified", formatHTTPDate(modTime));

  const ConditionalResult cond = evaluateConditions(req, modTime);
  if (cond.outcome == Precondition::NotModified) return notModified(rep);
  if (cond.outcome == Precondition::Failed) return preconditionFailed(rep);

  // After a failed If-Range the plan is made from an empty header, as if the client had sent no
  // Range.
  const RangePlan plan = planRange(cond.useRange ? req.header("Range") : "", size);
  if (plan.outcome == RangeOutcome::Full || plan.outcome == RangeOutcome::Partial) {
    if (rep.header("Content-Encoding").empty()) rep.setHeader("Accept-Ranges", "bytes");
  }
  switch (plan.outcome) {
    case RangeOutcome::Invalid:
      return writeError(rep, 416, "invalid range");
    case RangeOutcome::Unsatisfiable:
      rep.setHeader("Content-Range", fmt::format("bytes */{}", size));
      return writeError(rep, 416, "invalid range: failed to overlap");
    case RangeOutcome::Full:
      rep.status = 200;
      rep.body.clear();
      rep.pieces.assign(1, BodyPiece{"", 0, size});
      // The reply shares ownership of the descriptor, which keeps it open until the pieces have
      // been sent.
      rep.file = std::move(file);
      return;
    case RangeOutcome::Partial:
      break;
  }

  rep.status = 206;
  rep.body.clear();
  rep.pieces.clear();
  if (plan.ranges.size() == 1) {
    const ByteRange& r = plan.ranges.front();
    // The last position is inclusive: 500 bytes from 0 in a file of 1000 give "bytes 0-499/1000".
    rep.setHeader("Content-Range",
                  fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    rep.pieces.push_back(BodyPiece{"", static_cast<off_t>(r.start), r.length});
  } else {
    // Copied now because the header is replaced by the multipart type below, while each part must
    // name the file's own type.
    const std::string partType(rep.header("Content-Type"));
    const std::string boundary = randomBoundary();
    bool first = true;
    for (const ByteRange& r : plan.ranges) {
      // Each piece is the part's header text followed by its slice of the file. The line break
      // before a boundary ends the previous part, so the first one has none.
      rep.pieces.push_back(BodyPiece{
          fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                      first ? "" : "\r\n", boundary, r.start, r.start + r.length - 1, size,
                      partType),
          static_cast<off_t>(r.start), r.length});
      first = false;
    }
    // The closing boundary is text alone, so its file slice has length 0.
    rep.pieces.push_back(BodyPiece{fmt::format("\r\n--{}--\r\n", boundary), 0, 0});
    rep.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  rep.file = std::move(file);
}

std::string_view contentTypeByExtension(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "covers.d/front" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(path.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".tif", "image/tiff"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "";
}

std::string_view sniffContentType(std::string_view head) {
  const auto starts = [&](std::string_view sig) { return head.starts_with(sig); };
  using namespace std::string_view_literals;
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped. The size test comes first because substr
  // throws when its start lies beyond the end.
  if (starts("RIFF"sv) && head.size() >= 14 && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("BM"sv)) return "image/bmp";
  // The sv suffix keeps the zero bytes. As a plain C string this signature would be empty, and
  // every file would match it.
  if (starts("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  for (char c : head) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  // An empty file reaches this line too, since the loop finds no byte to object to.
  return "text/plain; charset=utf-8";
}

void serveFile(const Request& req, Reply& rep, const std::string& path) {
  // O_NONBLOCK keeps a FIFO from stalling a worker in open(); it changes nothing for files.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fileErrorFromErrno(rep, errno);
  struct stat st {};
  // Asking the open descriptor rather than the path ties the checks and the size to the file that
  // is sent, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fileErrorFromErrno(rep, errno);
  // Only regular files are served; a folder or a device in the database is not an image.
  if (!S_ISREG(st.st_mode)) return fileError(rep, 404, "404 page not found");

  std::string type(contentTypeByExtension(path));
  if (type.empty()) {
    std::array<char, 512> head{};
    ssize_t n;
    do {
      // Reading at an explicit offset leaves the descriptor's position alone. A signal can
      // interrupt the call, which is then repeated.
      n = ::pread(fd.get(), head.data(), head.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fileError(rep, 500, "500 Internal Server Error");
    type = sniffContentType(std::string_view(head.data(), static_cast<std::size_t>(n)));
  }
  rep.setHeader("Content-Type", std::move(type));
  // The modification time is cut to whole seconds, the resolution of HTTP dates.
  serveContent(req, rep, std::make_shared<core::UniqueFd>(std::move(fd)),
               static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
}

void serveMade(const Request& req, Reply& rep, const std::string& path,
               const std::function<std::optional<std::string>()>& make) {
  struct stat st {};
  // serveFile repeats the failing step and picks the matching error reply, so no error mapping is
  // needed here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return serveFile(req, rep, path);
  const std::int64_t modTime = st.st_mtim.tv_sec;
  if (hasModTime(modTime)) rep.setHeader("Last-Modified", formatHTTPDate(modTime));
  const ConditionalResult cond = evaluateConditions(req, modTime);
  if (cond.outcome == Precondition::NotModified) return notModified(rep);
  if (cond.outcome == Precondition::Failed) return preconditionFailed(rep);
  auto body = make();
  // serveFile sets Content-Type again from the file itself, replacing the type that the caller
  // chose for the made picture.
  if (!body) return serveFile(req, rep, path);
  rep.status = 200;
  rep.setHeader("Accept-Ranges", "none");
  rep.pieces.clear();
  rep.file.reset();
  rep.body = std::move(*body);
}

}  // namespace musicweb
