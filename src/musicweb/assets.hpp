#pragma once
// Page assets (app.css, app.js) compiled into the binary; the table is generated at build time
// from the files in assets/.
#include <string_view>

namespace musicweb {

struct Asset {
  std::string_view name;
  std::string_view bytes;
  std::string_view contentType;
  std::string_view tag;  // short content hash, changes whenever the file changes
};

// findAsset returns the embedded asset with this file name, or nullptr.
const Asset* findAsset(std::string_view name);

}  // namespace musicweb
