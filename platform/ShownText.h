#pragma once
// Text from outside (a name, a server's reply) made safe to show.

#include <string>

namespace platform {

// Each byte below 0x20 and DEL as \xNN, so that a line shows what a name or
// a server's text holds and no byte of it steers the terminal or the pane.
std::string EscapeControlCharacters(const std::string& s);

} // namespace platform
