#pragma once
// The terminal a front end without a window writes to. Thread-safe.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// Whether f is a terminal (a console window on Windows), not a pipe or a file.
bool IsTerminal(std::FILE* f);
// Its width in columns, 80 when it does not say.
std::size_t TerminalColumns(std::FILE* f);

// The program's arguments after its name, as the user typed them: argv's
// bytes on Linux; on Windows UTF-8 from the wide command line (argv holds
// the ANSI code page, which loses what it cannot spell).
std::vector<std::string> ProgramArguments(int argc, char** argv);
// What the program prints is UTF-8: a Windows console is told so.
void UseUtf8Console();

} // namespace platform
