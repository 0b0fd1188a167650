#pragma once
// Checks of the settings form before anything is saved, and of the configured tools before the
// settings page shows them. Every message is German and names the field as the page labels it,
// so the page can show it as it comes.
//
// What the configuration file cannot hold is refused for every value: a folder must be an
// absolute path without "#", ",", a line break or another control character (the reader cuts a
// line at "#" and a list at ","). What depends on the machine is checked only for values that
// change: a folder new to its list must exist and be readable as the server's user, and a new
// listen address must be host:port with a port 1–65535. A folder or address kept from before
// (say, on a disk that is not mounted right now) does not block saving the rest.
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace musicweb {

// listenAddressOK tells whether text is host:port with a decimal port 1–65535; the host may be
// empty, a name or IPv4 address (letters, digits, ".", "-", "_") or an IPv6 address in brackets.
bool listenAddressOK(std::string_view text);

// folderFormatProblem gives "" for a folder the configuration file can hold, otherwise the
// German reason, headed by the field label ("Musikordner: ...").
std::string folderFormatProblem(std::string_view label, std::string_view folder);

// folderAccessProblem gives "" for a folder that exists and can be listed, otherwise the German
// reason ("Musikordner: \"/x\" existiert nicht.").
std::string folderAccessProblem(std::string_view label, const std::string& folder);

// checkSettings gives "" when next may be saved over current, otherwise the message of the
// first refused value, in the order of the form's fields.
std::string checkSettings(const config::Config& next, const config::Config& current);

// toolProblem gives "" when the program at path can be started (a path with "/" names an
// executable file; a bare name is looked up in PATH, as the scanner starts it), otherwise
// "<tool> nicht gefunden: <path>" or "<tool> nicht ausführbar: <path>".
std::string toolProblem(std::string_view tool, const std::string& path);

}  // namespace musicweb
