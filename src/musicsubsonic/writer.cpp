/*
 * Builds a reply document in XML or JSON from the same sequence of calls. A stack of open elements
 * and lists records what must still be closed and, for XML, whether a start tag can still take
 * attributes. Callers therefore write an element's attributes before its children or text, and
 * take closes whatever is left open. The envelope and error replies are built on top of this, and
 * the escaping keeps text from the library or the client well-formed in XML.
 */
#include "musicsubsonic/writer.hpp"

namespace musicsubsonic {

// The outer JSON object is not on the stack; take closes it separately.
Out::Out(Format f) : format_(f) {
  if (format_ == Format::Xml) {
    xml_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  } else {
    json_.beginObject();
  }
}

// Finishes the start tag of the nearest open element before content is put inside it. Lists are
// passed over because they have no tag in XML. Looking further out is unnecessary: those tags were
// finished when this element began.
void Out::closeTag() {
  if (format_ != Format::Xml) return;
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (it->isList) continue;
    if (it->tagOpen) {
      xml_ += '>';
      it->tagOpen = false;
    }
    return;
  }
}

// The closing '>' is held back so that attributes can follow, and so that end can write "/>" if
// nothing was put inside.
void Out::xmlStart(std::string_view name) {
  closeTag();
  xml_ += '<';
  xml_ += name;
  stack_.push_back({std::string(name), false, true});
}

void Out::begin(std::string_view name) {
  if (format_ == Format::Xml) return xmlStart(name);
  json_.key(name);
  json_.beginObject();
  stack_.push_back({std::string(name), false, false});
}

// In XML a list writes nothing itself and only lends its name to its items, so an empty one leaves
// the parent as "<playlists/>".
void Out::list(std::string_view name) {
  if (format_ == Format::Json) {
    json_.key(name);
    json_.beginArray();
  }
  stack_.push_back({std::string(name), true, false});
}

void Out::item() {
  // The entry takes the name of the list it is in.
  const std::string name = stack_.empty() ? std::string("item") : stack_.back().name;
  if (format_ == Format::Xml) return xmlStart(name);
  json_.beginObject();
  stack_.push_back({name, false, false});
}

// Does nothing while a list is on top, so a surplus call cannot close the list's parent. A start
// tag still open here means that there was no content.
void Out::end() {
  if (stack_.empty() || stack_.back().isList) return;
  Open top = std::move(stack_.back());
  stack_.pop_back();
  if (format_ == Format::Json) return json_.endObject();
  if (top.tagOpen) {
    xml_ += "/>";
  } else {
    xml_ += "</";
    xml_ += top.name;
    xml_ += '>';
  }
}

// Items left open inside the list are closed first, innermost first.
void Out::endList() {
  while (!stack_.empty() && !stack_.back().isList) end();
  if (stack_.empty()) return;
  stack_.pop_back();
  if (format_ == Format::Json) json_.endArray();
}

void Out::xmlAttr(std::string_view key, std::string_view escaped) {
  if (stack_.empty() || !stack_.back().tagOpen) return;  // a programming fault: ignored
  xml_ += ' ';
  xml_ += key;
  xml_ += "=\"";
  xml_ += escaped;
  xml_ += '"';
}

void Out::attr(std::string_view key, std::string_view value) {
  if (format_ == Format::Json) return json_.field(key, value);
  std::string esc;
  appendXmlEscaped(esc, value);
  xmlAttr(key, esc);
}

void Out::attr(std::string_view key, std::int64_t value) {
  if (format_ == Format::Json) return json_.field(key, value);
  xmlAttr(key, std::to_string(value));
}

void Out::attr(std::string_view key, bool value) {
  if (format_ == Format::Json) return json_.field(key, value);
  xmlAttr(key, value ? "true" : "false");
}

void Out::attr(std::string_view key, double value) {
  std::string num;
  // Values that JSON cannot carry never come from the database; they are written as 0.
  if (!core::appendJsonNumber(num, value)) num = "0";
  if (format_ == Format::Json) {
    json_.key(key);
    json_.raw(num);
    return;
  }
  xmlAttr(key, num);
}

// A JSON object has no text of its own, so the text becomes its "value" field.
void Out::text(std::string_view value) {
  if (format_ == Format::Json) return json_.field("value", value);
  closeTag();
  appendXmlEscaped(xml_, value);
}

// The values 1 and 2 become an array in JSON and two sibling elements in XML. An empty vector
// gives an empty array in JSON and nothing at all in XML.
void Out::numbers(std::string_view name, const std::vector<std::int64_t>& values) {
  if (format_ == Format::Json) {
    json_.key(name);
    json_.beginArray();
    for (auto v : values) json_.integer(v);
    json_.endArray();
    return;
  }
  for (auto v : values) {
    xmlStart(name);
    closeTag();
    xml_ += std::to_string(v);
    end();
  }
}

// Closes everything still open, which errorReply relies on. The text is moved out, so the object
// is finished after this call.
std::string Out::take() {
  while (!stack_.empty()) {
    if (stack_.back().isList) {
      endList();
    } else {
      end();
    }
  }
  if (format_ == Format::Xml) return std::move(xml_);
  json_.endObject();
  return json_.take();
}

void appendXmlEscaped(std::string& out, std::string_view text) {
  // ASCII bytes are escaped or dropped; each multi-byte sequence is checked by its lead byte
  // and continuation bytes and copied whole, or replaced.
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Tab and line breaks are written as character references because an XML parser turns the
        // plain characters into spaces inside attribute values.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
          if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes outside the three ranges, such as a stray continuation byte or 0xc0, leave len at
    // 0 and are replaced.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test comes before the loop, so a sequence cut off at the end of the text is not
    // read past it.
    bool good = len > 0 && i + len <= n;
    for (std::size_t k = 1; good && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) good = false;
      // Each continuation byte adds six bits: 0xc3 0xa4 starts as 0x03 and becomes 0xe4.
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates, values beyond U+10FFFF and the two non-characters XML
    // refuses are all replaced.
    if (good && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                 (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff)) {
      good = false;
    }
    if (!good) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so a valid character right after a broken lead byte survives. A
      // three-byte sequence cut to two bytes gives two replacement characters.
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
}

// Leaves the element open for the caller's content.
void writeEnvelope(Out& out, bool ok) {
  out.begin("subsonic-response");
  if (out.format() == Format::Xml) out.attr("xmlns", kNamespace);
  out.attr("status", ok ? "ok" : "failed");
  out.attr("version", kApiVersion);
  out.attr("type", kServerType);
  out.attr("serverVersion", kServerVersion);
  out.attr("openSubsonic", true);
}

std::string errorReply(Format f, int code, std::string_view message) {
  Out out(f);
  writeEnvelope(out, false);
  out.begin("error");
  out.attr("code", code);
  out.attr("message", message);
  return out.take();
}

// send writes the name directly in front of "(", so only letters, digits, '_', '$' and '.' are let
// through: "player.onData" passes, "a(b)" does not.
bool validCallback(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  if ((name[0] >= '0' && name[0] <= '9') || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '$' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace musicsubsonic
