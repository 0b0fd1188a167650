#pragma once
// The one HTML page of the server: the page model, the two page handlers that fill it, and
// render, which writes the whole document (views in views/) into a reply.
//
// Thread contract: the handlers run concurrently on the one App; they read the library through
// its service, the scanner's running flag, and cfg under cfgMu. render is a pure function of
// the model.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "musicaccess/access.hpp"
#include "musiclib/records.hpp"
#include "musicweb/http.hpp"

namespace musicweb {

struct App;

// The data of one rendered page. Fields a handler branch does not fill stay empty, zero or
// false.
struct page {
  std::string Title;
  std::string View;    // "albums", "tracks", "favorites", "artists", "audiobooks", "playlists",
                       // "settings" or whatever the query string named
  std::string Search;  // search text of the library views
  std::string Artist;  // artist filter (with Album set, and in the artist view: the album artist)
  std::string Album;   // album filter; non-empty shows one album
  std::vector<musiclib::Track> Tracks;
  std::vector<musiclib::Album> Albums;
  std::vector<musiclib::Audiobook> Audiobooks;
  std::vector<musiclib::Chapter> Chapters;
  std::vector<musiclib::Playlist> Playlists;
  std::int64_t PlaylistID = 0;
  std::string Book;  // folder path of the selected audiobook
  musiclib::Stats Stats;
  config::Config Config;
  bool Scanning = false;
  // The audiobooks view without a book: the books to resume ("Weiterhören").
  std::vector<musiclib::Resume> Resumes;

  // For each entry of Albums, the id of one of its tracks that has a cover of its own (the
  // album card's image), or the album's ID when none is known. Filled by home; an empty list
  // makes the cards fall back to the album's ID.
  std::vector<std::int64_t> AlbumCovers;

  // The settings view only: the configuration file's path (where the tool paths are changed),
  // whether the page follows a successful save ("saved=1"), and what stands in the way of
  // starting each configured tool ("" when it can be started).
  std::string ConfigPath;
  bool Saved = false;
  std::string FFmpegProblem;
  std::string FFprobeProblem;

  // The household lock as the views show it (filled by fillAccess): whether a password is
  // set, whether the listen address reaches beyond this machine, and the API keys (settings).
  bool PasswordSet = false;
  bool OpenToNetwork = false;
  std::vector<musicaccess::ApiKey> ApiKeys;
};

// home answers GET "/": picks the view from the query string, runs the queries it needs and
// renders the page. A failing list query is answered 500 with the error text.
void home(App& app, Request& req, Reply& rep);

// settings answers GET "/settings" with the settings view over a copy of the current
// configuration.
void settings(App& app, Request& req, Reply& rep);

// homePage and settingsPage build the models that home and settings render. homePage fails
// with the error of a failing list query (the album grid and the statistics fail quietly).
core::Result<page> homePage(App& app, const Request& req);
page settingsPage(App& app, const Request& req);

// render writes the page for the model into the reply: status 200, "Content-Type"
// "text/html; charset=utf-8", the whole document as the body.
void render(Reply& rep, const page& p);

// renderPage returns the document text alone (render's body).
std::string renderPage(const page& p);

// albumCoverIDs returns, for each album, the smallest id among the tracks of that album (same
// album title and album artist) that have a cover, or the album's own ID when tracks holds none.
std::vector<std::int64_t> albumCoverIDs(const std::vector<musiclib::Album>& albums,
                                        const std::vector<musiclib::Track>& tracks);

}  // namespace musicweb
