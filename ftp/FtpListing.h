#pragma once
// Folder listings as servers send them: MLSD lines, the Unix "ls -l" forms
// and the Windows "dir" form. Every line is untrusted: a name is taken only
// when it can name an entry of the folder listed, and a listing is bounded
// in entries (its bytes are bounded where they are read).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ftp {

// One entry of a remote folder's listing.
struct TRemoteEntry {
    std::string Name;
    bool Folder = false;
    bool Link = false;       // a symbolic link; what it names is not said
    std::int64_t Size = -1;  // -1: not said
    std::int64_t Modify = 0; // seconds since 1970, UTC; 0: not said to the second
};

// More entries than this in one folder is no listing of a real folder.
constexpr std::size_t kMaxListingEntries = 1'000'000;
// Nor is a line longer than this (names are 255 bytes on most file systems):
// such a line is left out unread.
constexpr std::size_t kMaxListingLine = 8192;

// Seconds since 1970 of a UTC date and time (proleptic Gregorian), -1 when
// a field is out of range.
std::int64_t UtcSeconds(int year, int month, int day, int hour, int min, int sec);

// "type=file;size=12;modify=20240102030405; name". False for anything but a
// file or a folder (cdir, pdir, links, devices) and for a line without a name.
bool ParseMlsdLine(const std::string& line, TRemoteEntry& e);
// A LIST line in the Unix form ("-rw-r--r-- 1 user group 12 Jan  5 01:07 name",
// with a year for old files, owners by name or number, or no group) or the
// Windows form ("01-05-27  01:07PM  <DIR>  name", "... 12 name"). False for
// "total" lines, devices, pipes and anything not understood. Times are not
// taken (minutes at best, in the server's zone): Modify stays 0.
bool ParseListLine(const std::string& line, TRemoteEntry& e);

// A name that can be an entry of the folder listed: not empty, not "." or
// "..", no "/" and no control character.
bool IsEntryName(const std::string& name);

struct TParsedListing {
    std::vector<TRemoteEntry> Entries; // files and folders; links left out
    std::size_t Refused = 0; // names no entry can have ("../x", control bytes) or
                             // lines past kMaxListingLine, left out
    bool TooMany = false;    // more than the bound: Entries is not the whole folder
};
// A whole listing, lines ended by CRLF or LF.
TParsedListing ParseListing(const std::string& text, bool mlsd,
                            std::size_t maxEntries = kMaxListingEntries);

// "213 20240102030405" (MDTM): seconds since 1970, UTC; -1 when the reply
// holds no time.
std::int64_t ParseMdtmReply(const std::string& reply);

} // namespace ftp
