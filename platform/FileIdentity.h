#pragma once
// What a walk of a tree needs to know of a path beyond its listing: where it
// really leads, and which file it names (to tell a folder already on the walk
// and a link already reported). Thread-safe.

#include "platform/DateTime.h"

#include <cstdint>
#include <string>

namespace platform {

struct TFileId {
    std::uint64_t Device = 0; // st_dev; the volume's serial number on Windows
    std::uint64_t Index = 0;  // st_ino; the file index on Windows
    bool operator==(const TFileId&) const = default;
};

// The absolute path with every link (symbolic link, junction) resolved; ""
// when it cannot be resolved (gone, dangling, unreadable).
std::string RealPath(const std::string& path);

// path as the file system spells it, so that two spellings of one folder
// are one string: as given on Linux (names differ by case there); on
// Windows, which takes any letter case, the spelling on disk (links on the
// way resolved). As given when it cannot be looked at.
std::string SpellingOnDisk(const std::string& path);

// The identity of what path names: the target when follow is true, else the
// link itself. False when the path cannot be read.
bool FileIdOf(const std::string& path, bool follow, TFileId& id);

// Whether path names a folder (links followed).
bool IsFolder(const std::string& path);

// What an open file looks like now: enough to tell that it changed or that
// another file took its name.
struct TFileLook {
    TFileId Id;
    bool Regular = false; // a regular file (not a folder, FIFO, device)
    std::int64_t Size = 0;
    TFileTime LastWrite = 0; // UTC, full precision
    TFileTime Changed = 0;   // the status change (ctime); ChangeTime on Windows
    bool operator==(const TFileLook&) const = default;
};

// The look of the file behind fd (a descriptor of the C runtime). False when
// fd cannot be looked at.
bool LookAtDescriptor(int fd, TFileLook& look);

// The look of fd taken again after `earlier`, a look at the same descriptor
// or at the file the same name reached below the same folder: the volume is
// taken from `earlier` (another file under that name is told by its index,
// size and times), only the file's own facts are read. On Windows that spares
// the query of the volume, the dearest part of a look (under Wine a round
// trip to its mount manager, 0.6 to 0.8 ms).
bool LookAgain(int fd, const TFileLook& earlier, TFileLook& look);

} // namespace platform
