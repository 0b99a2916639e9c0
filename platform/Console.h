#pragma once
// The terminal a front end without a window writes to. Thread-safe.

#include <cstddef>
#include <cstdio>

namespace platform {

// Whether f is a terminal (a console window on Windows), not a pipe or a file.
bool IsTerminal(std::FILE* f);
// Its width in columns, 80 when it does not say.
std::size_t TerminalColumns(std::FILE* f);

} // namespace platform
