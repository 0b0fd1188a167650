// The login page: a document of its own, as plain as the rest of the page, with one form that
// works without any script. It has no main element and no player, so the in-page navigation
// never mistakes it for a view of the library.
#include "musicweb/assets.hpp"
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {

void loginDocument(std::string& out, std::string_view next, std::string_view message) {
  out +=
      "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"robots\" content=\"noindex\">"
      "<title>Anmelden · quaverdeck</title>\n<style>";
  if (const Asset* css = findAsset("app.css")) out += css->bytes;
  out +=
      "body{padding:0;min-height:100vh;display:grid;place-items:center}"
      ".login{width:min(380px,92vw);background:var(--panel);border:1px solid var(--line);"
      "border-radius:var(--radius);padding:28px;display:flex;flex-direction:column;gap:16px}"
      ".login h1{margin:0;font-size:22px}.login form{display:flex;flex-direction:column;gap:14px}"
      ".login label{display:flex;flex-direction:column;gap:6px;font-weight:600}"
      ".login .error{margin:0;color:#ff8a8a}"
      "</style></head><body>\n<div class=\"login\"><h1 class=\"brand\"><span class=\"glyph\">♫"
      "</span><span class=\"name\">quaverdeck</span></h1>"
      "<p class=\"hint\">Dieser Server ist mit einem Passwort geschützt.</p>";
  if (!message.empty()) {
    out += "<p class=\"error\" role=\"alert\">";
    appendText(out, message);
    out += "</p>";
  }
  out += "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"next\" value=\"";
  appendAttr(out, next);
  out +=
      "\"><label>Passwort<input type=\"password\" name=\"password\" "
      "autocomplete=\"current-password\" required autofocus></label>"
      "<button type=\"submit\">Anmelden</button></form></div>\n</body></html>\n";
}

}  // namespace musicweb::views
