// The "Zugang" panel: the household password (set, change, remove) and the API keys of
// scripts and apps, plus the warning shown above the settings while the server can be reached
// from other machines without a password. The forms post to the access routes; access.js sends
// them and shows the answers (a new key is shown once, in full). Each form has one button, of
// the default type (submit): the library form's "Speichern" stays the panel column's only
// button marked type="submit".
#include "musicweb/views/escape.hpp"
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

// All three strings are appended without escaping, and one label carries a small element on
// purpose. Pass only fixed text from the code here, never a value from the configuration or a
// request.
void passwordField(std::string& out, std::string_view label, std::string_view name,
                   std::string_view autocomplete) {
  out += "<label>";
  out += label;
  out += "<input type=\"password\" name=\"";
  out += name;
  out += "\" autocomplete=\"";
  out += autocomplete;
  out += "\" required";
  // Only a newly chosen password has a minimum length. On the "current" field the limit would make
  // the browser refuse to submit a shorter password that is already in force.
  if (name != "current") out += " minlength=\"8\"";
  out += "></label>";
}

// The list item carries the ID and the button only a marker attribute, so the script has to take
// the ID from the enclosing item. Of the key, just its ID and name reach the page.
void keyRow(std::string& out, const musicaccess::ApiKey& k) {
  out += "<li data-key-id=\"";
  appendNumber(out, k.ID);
  out += "\"><span class=\"key-name\">";
  appendText(out, k.Name);
  out +=
      "</span><button type=\"button\" class=\"ghost\" data-revoke-key>Widerrufen</button></li>";
}

}  // namespace

void settingsAccessWarning(std::string& out, const page& p) {
  // Both conditions are needed for the warning: no password, and an address that other machines
  // can reach. In every other case nothing is written, so settingsView can call this
  // unconditionally.
  if (p.PasswordSet || !p.OpenToNetwork) return;
  out +=
      "<p class=\"access-warning\" role=\"alert\"><strong>Achtung:</strong> quaverdeck ist unter "
      "<code>";
  // The address is free text from the configuration, so it is escaped like any other value.
  appendText(out, p.Config.ListenAddress);
  out +=
      "</code> im Netzwerk erreichbar, aber es ist kein Passwort festgelegt. Jeder im Netzwerk "
      "kann die Bibliothek abspielen und alle Einstellungen ändern. "
      "<a href=\"/settings#access\">Jetzt ein Passwort festlegen</a></p>\n";
}

void settingsAccessPanel(std::string& out, const page& p) {
  // The styles come before the branch because both states of the panel use them. They also cover
  // the warning, which settingsView writes earlier in the page; a style element applies to the
  // whole document, whatever its position.
  out +=
      "<style>.access-warning{max-width:1500px;margin:0 auto 20px;padding:14px 18px;"
      "border:1px solid #ff8a8a;border-radius:var(--radius);background:#2a1418}"
      ".access-warning a{text-decoration:underline}"
      ".api-keys{list-style:none;padding:0;margin:0 0 16px;display:flex;flex-direction:column;"
      "gap:8px}.api-keys li{display:flex;align-items:center;gap:12px}"
      ".api-keys .key-name{flex:1}.new-key{word-break:break-all}"
      ".access-message:empty{display:none}</style>"
      "<h2>Zugang</h2>";
  // Without a password the panel consists of the "set" form alone. It has no "current" field,
  // since there is nothing to confirm yet.
  if (!p.PasswordSet) {
    out +=
        "<p class=\"hint\">Ohne Passwort kann jeder, der diese Adresse erreicht, alles "
        "abspielen und ändern. Mit einem Passwort braucht jeder Browser eine Anmeldung, "
        "Skripte und Apps einen API-Schlüssel. Das erste Passwort lässt sich nur an diesem "
        "Rechner selbst festlegen (über localhost) oder mit "
        "<code>quaverdeck -set-password</code>.</p>"
        "<form data-access-form=\"set\" method=\"post\" action=\"/api/access/password\">";
    passwordField(out, "Neues Passwort <small>Mindestens 8 Zeichen</small>", "password",
                  "new-password");
    passwordField(out, "Passwort wiederholen", "confirm", "new-password");
    out +=
        "<button>Passwort festlegen</button>"
        "<p class=\"access-message\" role=\"status\"></p></form>";
    // Returning here leaves out the key list and the removal form, even if p.ApiKeys should hold
    // entries. The markup is complete at this point, as each form closes itself.
    return;
  }
  // Changing posts to the same route as setting; the requests differ by the additional "current"
  // field, and the script can tell the forms apart by data-access-form.
  out +=
      "<p class=\"hint\">Der Server ist mit einem Passwort geschützt. Eine Änderung meldet "
      "alle Browser ab.</p>"
      "<form data-access-form=\"change\" method=\"post\" action=\"/api/access/password\">"
      "<h3>Passwort ändern</h3>";
  // The autocomplete values let a password manager fill in the stored password here and offer a
  // new one in the two fields below.
  passwordField(out, "Aktuelles Passwort", "current", "current-password");
  passwordField(out, "Neues Passwort <small>Mindestens 8 Zeichen</small>", "password",
                "new-password");
  passwordField(out, "Passwort wiederholen", "confirm", "new-password");
  out +=
      "<button>Passwort ändern</button>"
      "<p class=\"access-message\" role=\"status\"></p></form>"
      "<h3>API-Schlüssel</h3><p class=\"hint\">Für Skripte und Apps: "
      "<code>Authorization: Bearer SCHLÜSSEL</code>. Ein neuer Schlüssel wird nur einmal "
      "vollständig angezeigt.</p><ul class=\"api-keys\">";
  // Without keys the list stays in the page as an empty element.
  for (const auto& k : p.ApiKeys) keyRow(out, k);
  // The paragraph for a new key is hidden and its span and code elements are empty: the page as
  // written here contains no key, and the script fills them from the answer.
  out +=
      "</ul><form data-access-form=\"key\" method=\"post\" action=\"/api/access/keys\">"
      "<label>Name des Schlüssels<input type=\"text\" name=\"name\" maxlength=\"100\" "
      "required></label><button>Schlüssel erstellen</button>"
      "<p class=\"access-message\" role=\"status\"></p>"
      "<p class=\"new-key\" hidden><span></span><code></code></p></form>"
      "<h3>Passwort entfernen</h3>"
      "<form data-access-form=\"remove\" method=\"post\" action=\"/api/access/password/remove\">"
      "<p class=\"hint\">Danach ist der Server wieder ohne Anmeldung offen; alle API-Schlüssel "
      "werden gelöscht.</p>";
  // Removal asks for the current password once more. The field can share its name with the one in
  // the "change" form because the browser submits each form separately.
  passwordField(out, "Aktuelles Passwort", "current", "current-password");
  out +=
      "<button class=\"ghost\">Passwort entfernen</button>"
      "<p class=\"access-message\" role=\"status\"></p></form>";
}

}  // namespace musicweb::views
