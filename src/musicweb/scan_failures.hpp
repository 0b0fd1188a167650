#pragma once
// GET /api/scan/failures: what the scans could not take in, for the scan panel's list. The
// current or last run's failures (tracks, chapters and folders, from the scanner) come first,
// then the tracks recorded in scan_errors by earlier runs that the list does not name yet.
//
// Reply: a JSON array of objects {"path","kind","error","reason"}: kind is "track", "chapter"
// or "folder", error the English error text as logged, reason a German sentence for the page.
#include <string>
#include <string_view>

#include "musicweb/app.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

// At most this many rows of scan_errors are read for the list.
inline constexpr int kMaxStoredFailures = 1000;

void scanFailures(App& app, Request& req, Reply& rep);

// failureReason says in German why a file or folder could not be taken in, from the kind and
// the error text (the tools' and the system's messages are English).
std::string failureReason(std::string_view kind, std::string_view error);

}  // namespace musicweb
