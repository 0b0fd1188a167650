#pragma once
// Path arithmetic of the scanner, purely textual (no file-system access): the stored paths are
// clean absolute paths, and cover files are named from the database's folder and a row id.
#include <cstdint>
#include <string>
#include <string_view>

namespace musicscanner {

// cleanPath removes repeated slashes, "." elements and ".." elements (against the element
// before them, or at the root), and any trailing slash. "" gives ".".
std::string cleanPath(std::string_view p);
// joinPath joins two parts with one slash and cleans the result; an empty part is left out
// (both empty give "").
std::string joinPath(std::string_view a, std::string_view b);
// absPath makes p absolute against cwd when it is relative, and cleans it.
std::string absPath(std::string_view p, std::string_view cwd);
// dirPath is everything before the last element, cleaned ("." when there is no folder part).
std::string dirPath(std::string_view p);
// baseElem is the last element ("." for empty text, "/" for the root).
std::string baseElem(std::string_view p);
// relPath expresses target relative to base when target is base or lies below it (both clean
// and absolute): "." for base itself, "a/b" below it. Anything else gives empty text.
std::string relPath(std::string_view base, std::string_view target);
// stripExt removes the text from the last '.' of a file name ("a.b.mp3" -> "a.b").
std::string stripExt(std::string_view name);
// isAudioName tells whether a file name ends in one of the ten audio extensions, in any case.
bool isAudioName(std::string_view name);
// under tells whether path is root itself or lies below it (both clean and absolute).
bool under(std::string_view path, std::string_view root);
// currentDir is the working directory ("." should it be unknowable).
std::string currentDir();
// fmtID writes an id in decimal digits.
std::string fmtID(std::int64_t id);

}  // namespace musicscanner
