#pragma once
// Tells an installer that a copy of the program runs: on Windows a named
// mutex ("Local\Wendlemoor.Running") held until the process ends, which the
// installer looks for before it replaces the program's files. Nothing on
// Linux, where a package replaces a running program's files safely.

namespace platform {

// Once, at the start of each program.
void AnnounceRunning();

} // namespace platform
