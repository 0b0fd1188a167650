#pragma once
// The reply writer of the app interface: one tree of elements with attributes, written either
// as XML (the default) or as JSON, the two forms apps read.
//
// The same calls make both: an element opened with begin() is a child object; list() opens a
// named list whose entries are opened with item() (in XML the entries are elements of the
// list's name, in JSON an array under that name, also when it holds one entry or none);
// attr() adds a member (attributes come before the element's children); text() gives an
// element its character content (JSON: the member "value").
//
// Pure logic; no I/O. One Out is used by one thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace musicsubsonic {

enum class Format { Xml, Json };

inline constexpr std::string_view kApiVersion = "1.16.1";
inline constexpr std::string_view kServerType = "quaverdeck";
inline constexpr std::string_view kServerVersion = "1.0.0";
inline constexpr std::string_view kNamespace = "http://subsonic.org/restapi";

class Out {
 public:
  explicit Out(Format f);
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  Format format() const { return format_; }

  void begin(std::string_view name);
  void end();
  void list(std::string_view name);
  void item();
  void endList();

  void attr(std::string_view key, std::string_view value);
  void attr(std::string_view key, const char* value) { attr(key, std::string_view(value)); }
  void attr(std::string_view key, const std::string& value) {
    attr(key, std::string_view(value));
  }
  void attr(std::string_view key, std::int64_t value);
  void attr(std::string_view key, int value) { attr(key, std::int64_t{value}); }
  void attr(std::string_view key, bool value);
  void attr(std::string_view key, double value);
  void text(std::string_view value);
  // numbers writes a list of plain numbers under name (XML: one element per number, holding
  // it as text; JSON: an array of numbers).
  void numbers(std::string_view name, const std::vector<std::int64_t>& values);

  // take closes whatever is still open and returns the text.
  std::string take();

 private:
  struct Open {
    std::string name;
    bool isList = false;
    bool tagOpen = false;  // XML: the start tag still takes attributes
  };
  void closeTag();
  void xmlStart(std::string_view name);
  void xmlAttr(std::string_view key, std::string_view escaped);

  Format format_;
  std::string xml_;
  core::JsonWriter json_;
  std::vector<Open> stack_;
};

// appendXmlEscaped appends text with &, <, >, " and ' written as entities, control
// characters other than tab, line feed and carriage return dropped (XML 1.0 cannot carry
// them), and invalid UTF-8 replaced by U+FFFD.
void appendXmlEscaped(std::string& out, std::string_view text);

// writeEnvelope opens the root element with the members every reply carries: status ("ok" or
// "failed"), version, type, serverVersion and openSubsonic. The caller adds its content and
// calls take().
void writeEnvelope(Out& out, bool ok);
// errorReply returns the whole text of a failed reply with the error's code and message.
std::string errorReply(Format f, int code, std::string_view message);

// validCallback tells whether a JSONP callback name is safe to put before the JSON: 1 to 100
// characters of letters, digits, '_', '$' and '.'; not starting with a digit or a dot.
bool validCallback(std::string_view name);

}  // namespace musicsubsonic
