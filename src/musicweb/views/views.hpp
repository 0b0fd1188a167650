#pragma once
// The HTML views of the page, one file each. Each appends its markup to out; every value it
// inserts goes through one helper of escape.hpp.
#include <functional>
#include <string>
#include <string_view>

#include "musicweb/page.hpp"

namespace musicweb::views {

// Flush may take the text written so far out of out, to send it while the rest is written;
// the views call it between blocks of a long track list. It returns false when nobody reads
// the page any more, and the list stops there. An empty Flush keeps the whole page in out.
using Flush = std::function<bool(std::string& out)>;

// document writes the whole page: head with styles, header, main with the selected view, the
// player bar and the scripts.
void document(std::string& out, const page& p, const Flush& flush = {});

// The content of main, by view.
void libraryView(std::string& out, const page& p, const Flush& flush = {});
void playlistsView(std::string& out, const page& p, const Flush& flush = {});
void audiobooksView(std::string& out, const page& p);
// The artist view: the album artists with their album counts, or one artist's albums.
void artistsView(std::string& out, const page& p);

// albumGrid writes the grid of p.Albums (with p.AlbumCovers) and its notice when empty.
void albumGrid(std::string& out, const page& p);
// statsLine writes the library's statistics line ("N Titel · N Künstler · N Alben").
void statsLine(std::string& out, const musiclib::Stats& s);
// emptyLibrary writes the notice of a library without music, with the way to the folder field.
void emptyLibrary(std::string& out);

// appendIcon writes the named icon ("menu", "search", "up", "down", "volume", "headphones",
// "person", "shuffle") as inline SVG hidden from assistive technology: the control that holds
// it carries the name. An unknown name writes nothing.
void appendIcon(std::string& out, std::string_view name);
void settingsView(std::string& out, const page& p);

// searchForm writes a search form (class "search", fields q and view) with the search text,
// the view it searches and the placeholder text (our own, inserted as it is).
void searchForm(std::string& out, std::string_view search, std::string_view view,
                std::string_view placeholder);

// The three panels of the settings view, in settings_panels.cpp.
void settingsLibraryPanel(std::string& out, const page& p);
void settingsFFmpegPanel(std::string& out, const page& p);
void settingsScanPanel(std::string& out, const page& p);

// The "Zugang" panel (password and API keys) and the warning shown above the settings while the
// server can be reached from the network without a password, in settings_access.cpp.
void settingsAccessPanel(std::string& out, const page& p);
void settingsAccessWarning(std::string& out, const page& p);

// loginDocument writes the whole login page: a plain form that works without the page script,
// posting the password and next (where to go afterwards) to "/login", with message (a refusal)
// above it when not empty.
void loginDocument(std::string& out, std::string_view next, std::string_view message);

}  // namespace musicweb::views
