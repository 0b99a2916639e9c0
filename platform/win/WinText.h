#pragma once
// Shared by the Windows files of the platform layer: paths are UTF-8 in
// std::string everywhere else and UTF-16 at the system's calls, and system
// errors come back as errno values, as the Linux functions return them.

#include <string>
#include <string_view>

namespace platform::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A path for the W calls: "/" turned into "\", and an absolute path past the
// old 260-character limit given the "\\?\" prefix that lifts it.
std::wstring WidePath(std::string_view path);

// relative (below root) with each short 8.3 name ("LONGFO~1", as a change
// notice may give it) in its long form; as given when it is not there or
// names nothing shorter.
std::string LongRelative(const std::string& root, const std::string& relative);

// The errno value that stands for a GetLastError() code (EIO for the rest).
int ErrnoFromWin32(unsigned long code);
// The errno value for GetLastError() now.
int LastErrno();

} // namespace platform::win
