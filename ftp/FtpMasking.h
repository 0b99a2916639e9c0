#pragma once
// The password never reaches a display line: the PASS command shows its
// argument as asterisks. Other lines are never searched for the password's
// text, so a host name that happens to contain it stays readable. Private
// to ftp/.

#include <string>

namespace ftp::detail {

// A command line as the dialogue shows it (after the "> ").
std::string shownCommand(const std::string& line);

} // namespace ftp::detail
