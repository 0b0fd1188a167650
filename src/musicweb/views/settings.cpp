// The settings view: a tab column and one panel per tab. The panels are in settings_panels.cpp;
// the tab switching, the scan and the FFmpeg behaviour are page script.
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {

void settingsView(std::string& out, const page& p) {
  settingsAccessWarning(out, p);
  out +=
      "<div class=\"settings\"><nav class=\"tabs\"><p class=\"eyebrow\">EINSTELLUNGEN</p>"
      "<button type=\"button\" data-tab=\"library\">Bibliothek</button>"
      "<button type=\"button\" data-tab=\"ffmpeg\">FFmpeg</button>"
      "<button type=\"button\" data-tab=\"scan\">Scan</button>"
      "<button type=\"button\" data-tab=\"access\">Zugang</button></nav><div class=\"panels\">\n"
      "<section class=\"panel\" data-panel=\"library\">";
  settingsLibraryPanel(out, p);
  out += "</section>\n<section class=\"panel\" data-panel=\"ffmpeg\" hidden>";
  settingsFFmpegPanel(out, p);
  out += "</section>\n<section class=\"panel\" data-panel=\"scan\" hidden>";
  settingsScanPanel(out, p);
  out += "</section>\n<section class=\"panel\" data-panel=\"access\" hidden>";
  settingsAccessPanel(out, p);
  out += "</section>\n</div></div>\n";
}

}  // namespace musicweb::views
