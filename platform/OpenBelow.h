#pragma once
// Opening a file for reading by its path below a folder, so that what is read
// is what lies in that folder's tree: the path is walked one name at a time
// from the folder's descriptor with O_NOFOLLOW, and a symbolic link on the
// way is followed only while what it names stays below the folder. A link
// swapped in between a check and the read cannot lead outside. Thread-safe.

#include <string>

namespace platform {

// What OpenBelow found; Fd >= 0 is the caller's to close.
struct TOpenedFile {
    int Fd = -1;
    int Error = 0; // errno; EXDEV: a link on the way leads outside the folder
};

// root: the folder (itself reached as named, links included); relative: a
// path below it ("img/logo.png"). followOutside: plain open() of root +
// relative, every link followed wherever it leads. Opened O_RDONLY,
// O_NONBLOCK (a FIFO swapped in does not hang), O_CLOEXEC; the caller checks
// with fstat that it is a regular file.
TOpenedFile OpenBelow(const std::string& root, const std::string& relative, bool followOutside);

} // namespace platform
