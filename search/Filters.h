#pragma once
// The entry filters of the search as free functions, so they can be checked on
// their own: target list, attribute test, date windows, exclusion masks and
// the content test.

#include "search/FindFile.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace FindFile {

// "location" split at ";", each part made absolute with "/" and the mask
// appended. An empty mask becomes "*.*", a mask without "." gets ".*".
// Duplicates are dropped (exact comparison: Linux paths are case-sensitive).
std::vector<std::string> BuildTargetList(std::string location, std::string mask);

// The attribute set of a search record's Attr flags (other flags ignored).
TFileAttributes EntryAttributes(int attr);
bool AttributesMatch(int attr, TFileAttributes wanted, bool exact);

// Both bounds inclusive; 0 is no bound, a bound with no fraction a date only,
// one with no integral part a time of day only.
bool InDateWindow(platform::TDateTime value, platform::TDateTime before, platform::TDateTime after);

// Exclusion mask: optional folder part ending in "/", then a name mask.
// Compared without regard to ASCII letter case; "*" never crosses a "." of
// the name. Allocates nothing.
bool MatchesMask(std::string_view path, std::string_view mask);

// Looks for a text in a file's contents, reading it in 4096-byte blocks with
// the tail of each block carried over, so a text across two blocks is found.
// Keeps its buffer between calls.
class TContentMatcher {
public:
    static constexpr std::size_t BlockSize = 4096;

    TContentMatcher(std::string text, bool ignoreCase);

    // Raises EFindFileError when the file cannot be opened. A read error ends
    // the reading with the result so far.
    bool FileContains(const std::string& path);

private:
    bool Search(const char* data, std::size_t n) const;

    std::string text_; // lower-cased when ignoreCase_
    bool ignoreCase_;
    std::vector<char> buffer_;
};

} // namespace FindFile
