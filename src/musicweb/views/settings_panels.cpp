// The content of the three settings panels: the library form, the FFmpeg installation and the
// scan control.
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

// Each folder on a line of its own, as the form reads them back.
void folderLines(std::string& out, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    appendText(out, f);
    out += '\n';
  }
}

// A text field; attrs names it (or makes it read-only), and a problem is shown below it.
void textField(std::string& out, std::string_view label, std::string_view attrs,
               std::string_view value, std::string_view problem = {}) {
  out += "<label>";
  out += label;
  out += "<input type=\"text\" ";
  out += attrs;
  out += " value=\"";
  appendAttr(out, value);
  out += "\">";
  if (!problem.empty()) {
    out += "<small class=\"field-error\">";
    appendText(out, problem);
    out += "</small>";
  }
  out += "</label>";
}

}  // namespace

void settingsLibraryPanel(std::string& out, const page& p) {
  out +=
      "<h2>Bibliothek</h2><p class=\"hint\">Musik- und Hörbuchordner sowie die lokale "
      "Serverkonfiguration verwalten.</p>"
      "<form method=\"post\" action=\"/settings\">"
      "<label>Musikordner <small>Ein absoluter Pfad pro Zeile</small>"
      // A line feed right after the opening tag is dropped by the HTML parser, so one is
      // written first to keep a leading blank line of the value intact.
      "<textarea name=\"libraries\" rows=\"4\">\n";
  folderLines(out, p.Config.Libraries);
  out +=
      "</textarea></label>"
      "<label>Hörbuchordner <small>Jeder enthaltene Ordner wird als ein Hörbuch "
      "behandelt</small><textarea name=\"audiobook_libraries\" rows=\"4\">\n";
  folderLines(out, p.Config.AudiobookLibraries);
  out += "</textarea></label><div class=\"columns\">";
  textField(out, "Adresse", "name=\"listen_address\"", p.Config.ListenAddress);
  // The tool paths are shown read-only and without a name, so the form never sends them.
  textField(out, "FFmpeg-Pfad", "readonly data-setting=\"ffmpeg_path\"", p.Config.FFmpegPath,
            p.FFmpegProblem);
  textField(out, "FFprobe-Pfad", "readonly data-setting=\"ffprobe_path\"", p.Config.FFprobePath,
            p.FFprobeProblem);
  out +=
      "</div><p class=\"hint tool-hint\">FFmpeg- und FFprobe-Pfad lassen sich aus "
      "Sicherheitsgründen nur in der Konfigurationsdatei <code>";
  appendText(out, p.ConfigPath);
  out +=
      "</code> ändern (Schlüssel <code>ffmpeg_path</code> und <code>ffprobe_path</code>); die "
      "Änderung gilt nach einem Neustart des Servers.</p>"
      "<button type=\"submit\">Speichern</button>"
      "<p id=\"settings-message\" class=\"form-message\" role=\"status\"";
  out += p.Saved ? ">Einstellungen gespeichert.</p></form>" : " hidden></p></form>";
}

void settingsFFmpegPanel(std::string& out, const page&) {
#ifdef __linux__
  // There is no download installer for Linux: the system's package manager has the tools.
  out +=
      "<h2>FFmpeg</h2><p class=\"hint\">Unter Linux kommen FFmpeg und FFprobe aus der "
      "Paketverwaltung des Systems, zum Beispiel mit <code>sudo apt install ffmpeg</code>. "
      "Danach reichen die Pfade <code>ffmpeg</code> und <code>ffprobe</code> unter "
      "„Bibliothek“; eine automatische Installation gibt es nur unter Windows.</p>";
#else
  out +=
      "<h2>FFmpeg</h2><p class=\"hint\">Lädt unter Windows den empfohlenen Essentials Build, "
      "prüft die SHA-256-Prüfsumme und installiert FFmpeg und FFprobe lokal in "
      "<code>./ffmpeg</code>.</p>";
#endif
  out +=
      "<button type=\"button\" id=\"install-ffmpeg\" onclick=\"installFFmpeg()\">FFmpeg + "
      "FFprobe installieren</button><p id=\"install-status\"></p>";
}

void settingsScanPanel(std::string& out, const page& p) {
  out +=
      "<h2>Scan</h2><p class=\"hint\">Neue und geänderte Musik sowie Hörbücher erfassen, "
      "Metadaten lesen und eingebettete Cover extrahieren.</p>"
      "<button type=\"button\" id=\"settings-scan\" onclick=\"scanFromSettings()\"";
  out += p.Scanning ? " disabled>" : ">";
  out += "Bibliotheken jetzt scannen</button><div class=\"status-box\"><b id=\"scan-title\">";
  out += p.Scanning ? "Scan läuft …" : "Bereit";
  out += "</b><p id=\"scan-status\">";
  out += p.Scanning ? "Der aktuelle Fortschritt wird abgefragt." : "Noch kein Scan gestartet.";
  out += "</p></div>";
}

}  // namespace musicweb::views
