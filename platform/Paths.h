#pragma once
// Path functions over native byte strings. "/" is the delimiter and "/" the
// root; ":" is an ordinary character of a name on Linux. On Windows "\" is the
// delimiter (a "/" is taken as one too), "C:\" or "\\server\share\" a root,
// names are UTF-8 and compared without regard to letter case. Thread-safe.

#include <string>

namespace platform {

#ifdef _WIN32
inline constexpr char PathDelim = '\\';
#else
inline constexpr char PathDelim = '/';
#endif

// Absolute, normalised path ("." and ".." folded, repeated "/" folded) against
// the current directory; "" is the current directory. Keeps a trailing
// delimiter if the input had one; "/" stays "/". ".." is folded by name,
// without following links.
std::string ExpandFileName(const std::string& path);
// Everything up to and including the last delimiter ("" when none).
std::string ExtractFilePath(const std::string& path);
// Everything after the last delimiter.
std::string ExtractFileName(const std::string& path);
// destName relative to baseName's folder (the part of baseName up to its last
// delimiter). Both absolute. Walks up with "../" when needed.
std::string ExtractRelativePath(const std::string& baseName, const std::string& destName);
std::string IncludeTrailingPathDelimiter(const std::string& path);
// Removes one trailing delimiter, but never turns the root "/" into "".
std::string ExcludeTrailingPathDelimiter(const std::string& path);
// index counts from 0.
bool IsPathDelimiter(const std::string& s, std::size_t index);

} // namespace platform
