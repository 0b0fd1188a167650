// The page's icons: small line drawings inlined as SVG, so that they look the same on every
// machine (an emoji needs a font that many systems lack) and take the colour of their text.
#include "musicweb/views/views.hpp"

namespace musicweb::views {
namespace {

// Paths on a 24×24 grid, drawn with the stroke of the "i" class (app.css).
constexpr struct {
  std::string_view name, path;
} kIcons[] = {
    {"menu", "M4 6h16M4 12h16M4 18h16"},
    {"search", "M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13zM15.5 15.5 20 20"},
    {"up", "M6 15l6-6 6 6"},
    {"down", "M6 9l6 6 6-6"},
    {"volume", "M4 9v6h4l5 4V5L8 9H4zM16.5 9a4 4 0 0 1 0 6M19 6.5a8 8 0 0 1 0 11"},
    {"headphones", "M4 16v-4a8 8 0 0 1 16 0v4M4 15h3v5H4zM17 15h3v5h-3z"},
    {"person", "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4.5 20a7.5 7.5 0 0 1 15 0"},
    {"shuffle", "M4 7h3c5 0 5 10 10 10h3M4 17h3c2 0 3-1.5 4-3.5M13 9.5c1-1.5 2-2.5 4-2.5h3M17 4l3 3-3 3M17 14l3 3-3 3"},
};

}  // namespace

void appendIcon(std::string& out, std::string_view name) {
  for (const auto& icon : kIcons) {
    if (icon.name != name) continue;
    out += "<svg class=\"i\" viewBox=\"0 0 24 24\" aria-hidden=\"true\" focusable=\"false\"><path d=\"";
    out += icon.path;
    out += "\"/></svg>";
    return;
  }
}

}  // namespace musicweb::views
