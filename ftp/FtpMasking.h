#pragma once
// The password never reaches a display line: the PASS command shows its
// argument as asterisks. Other lines are never searched for the password's
// text, so a host name that happens to contain it stays readable. Private
// to ftp/.

#include <string>

namespace ftp::detail {

// A command line as the dialogue shows it (after the "> ").
std::string shownCommand(const std::string& line);

// Text from a server (or a name) as any pane, stderr or the history shows
// it: control bytes as \xHH, the way names are shown, so that no ESC, BEL
// or CR of the server's reaches a terminal or forges a line.
std::string shownText(const std::string& text);

} // namespace ftp::detail
