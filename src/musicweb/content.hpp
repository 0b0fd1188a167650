#pragma once
// The content responder: answers a GET from an open file with conditional requests, byte
// ranges (one range as 206 with Content-Range, several as multipart/byteranges) and
// Last-Modified, handing the bytes to the server as file pieces that it sends with sendfile(2).
// Nothing of the file is read here (but for the 512 bytes a cover's type may be sniffed from).
//
// Also the static-file responder for covers, which opens the file itself and picks the content
// type from the name or the first bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

// serveContent answers req from file, which holds size bytes and was last modified at modTime
// (seconds since 1970; 0 or less for unknown). The caller sets "Content-Type" first; the parts
// of a multipart reply carry that type. Replies: 200 with the file; 206 for satisfiable
// ranges; 304 / 412 for conditions; 416 "invalid range" for an unreadable Range header and 416
// "invalid range: failed to overlap" with "Content-Range: bytes */size" when no range overlaps.
void serveContent(const Request& req, Reply& rep, std::shared_ptr<core::UniqueFd> file,
                  std::uint64_t size, std::int64_t modTime);

// serveFile opens path and answers as serveContent, with the Content-Type taken from the file
// name's extension or, when that is unknown, sniffed from the first 512 bytes. A file that is
// missing (or not a regular file) gives 404 "404 page not found", one without read permission
// 403 "403 Forbidden", any other failure 500 "500 Internal Server Error"; such error replies
// lose "Cache-Control", "Content-Encoding", "Etag" and "Last-Modified".
void serveFile(const Request& req, Reply& rep, const std::string& path);

// serveMade answers req with a picture made from the file at path (a smaller cover), as
// serveFile would answer with the file itself: the file's modification time gives
// Last-Modified and decides the conditions, which are checked before make runs, so that a 304
// costs no work. The caller sets "Content-Type" first. The body is sent whole: a Range header
// is not answered ("Accept-Ranges: none"). When make returns nothing, serveFile answers with
// the file as it is; a file that cannot be opened is answered as serveFile answers it.
void serveMade(const Request& req, Reply& rep, const std::string& path,
               const std::function<std::optional<std::string>()>& make);

// contentTypeByExtension returns the type for a file name's extension (letter case ignored),
// or "" when the extension is not one of ours.
std::string_view contentTypeByExtension(std::string_view path);

// sniffContentType guesses an image type from the first bytes of a file. Anything else is
// "text/plain; charset=utf-8" when it looks like text and "application/octet-stream"
// otherwise; markup is never guessed, so a file can't turn into a page.
std::string_view sniffContentType(std::string_view head);

}  // namespace musicweb
