#pragma once
// The HTML views of the page, one file each. Each appends its markup to out; every value it
// inserts goes through one helper of escape.hpp.
#include <string>

#include "musicweb/page.hpp"

namespace musicweb::views {

// document writes the whole page: head with styles, header, main with the selected view, the
// player bar and the scripts.
void document(std::string& out, const page& p);

// The content of main, by view.
void libraryView(std::string& out, const page& p);
void playlistsView(std::string& out, const page& p);
void audiobooksView(std::string& out, const page& p);
void settingsView(std::string& out, const page& p);

// The three panels of the settings view, in settings_panels.cpp.
void settingsLibraryPanel(std::string& out, const page& p);
void settingsFFmpegPanel(std::string& out, const page& p);
void settingsScanPanel(std::string& out, const page& p);

}  // namespace musicweb::views
